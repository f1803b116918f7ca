// A frame from the cloud: the envelope, then its data read as every body the agent receives.
// A body that reads must write back to text that reads to the same body.
#include <cstdlib>

#include "fuzz/fuzz_root.h"
#include "lib/protocol/envelope.h"
#include "lib/protocol/json_codec.h"
#include "lib/protocol/messages.h"

namespace {

template <typename Body>
void ReadBody(std::string_view text) {
  auto body = z7::protocol::Parse<Body>(text);
  if (!body) return;
  const std::string written = z7::protocol::Dump(*body);
  auto again = z7::protocol::Parse<Body>(written);
  if (!again || z7::protocol::Dump(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = z7::protocol::ParseMessage(z7::fuzz::AsText(data, size));
  if (!message) return 0;
  if (message->Data.empty()) return 0;  // no "data": nothing to write back or read as a body
  auto again = z7::protocol::ParseMessage(z7::protocol::DumpMessage(message->Channel, message->Data));
  if (!again || again->Channel != message->Channel || again->Data != message->Data) std::abort();

  using namespace z7::protocol;
  ReadBody<DeviceMetaKeyMessage>(message->Data);
  ReadBody<DeviceStatusMessage>(message->Data);
  ReadBody<NotifyDeviceMessage>(message->Data);
  ReadBody<ErrorMessage>(message->Data);
  ReadBody<DeviceUpgrade>(message->Data);
  ReadBody<UserInfo>(message->Data);
  ReadBody<UserInfos>(message->Data);
  ReadBody<UserChangeMessage>(message->Data);
  ReadBody<GroupChangeMessage>(message->Data);
  ReadBody<CommandMessage>(message->Data);
  return 0;
}
