// Log text of received envelopes: secrets of user records and the master key stay out.
#include <string>

#include "lib/protocol/json_codec.h"
#include "lib/protocol/messages.h"
#include "lib/user/context/user_ctx.h"
#include "lib/websocket/conversation.h"

namespace z7::websocket {

std::string filterOutSensitive(const protocol::Message& message) {
  std::string text = "[" + message.Channel + "] ";
  if (message.Channel == "deviceMetaKey") return text;
  if (message.Channel != "user") return text.append(message.Data.text());

  const auto infos = protocol::Read<protocol::UserInfos>(message.Data);
  if (!infos) return text;
  return text + protocol::DumpMasked(**infos, protocol::kSensitiveUserFields, user::kMaskedField);
}

}  // namespace z7::websocket
