// A frame from the cloud: the envelope, then its data read as every body the agent receives.
// A body that reads must write back to text that reads to the same body.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_root.h"
#include "lib/protocol/envelope.h"
#include "lib/protocol/json_codec.h"
#include "lib/protocol/messages.h"

namespace {

template <typename T>
void ReadBody(const z7::protocol::Body& data) {
  auto body = z7::protocol::Read<T>(data);
  if (!body) return;
  const std::string written = z7::protocol::Dump(**body);
  auto again = z7::protocol::Parse<T>(written);
  if (!again || z7::protocol::Dump(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = z7::protocol::ParseMessage(std::string(z7::fuzz::AsText(data, size)));
  if (!message) return 0;
  const std::string_view text = message->Data.text();
  if (text.empty()) return 0;  // no "data": nothing to write back or read as a body
  auto again = z7::protocol::ParseMessage(z7::protocol::DumpMessage(message->Channel, text));
  if (!again || again->Channel != message->Channel || again->Data.text() != text) std::abort();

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
