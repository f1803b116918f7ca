// The log text of a received envelope, made from any frame that reads as one.
#include <string>

#include "fuzz/fuzz_root.h"
#include "lib/protocol/envelope.h"
#include "lib/websocket/conversation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = z7::protocol::ParseMessage(std::string(z7::fuzz::AsText(data, size)));
  if (message) (void)z7::websocket::filterOutSensitive(*message);
  return 0;
}
