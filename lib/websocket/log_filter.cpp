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
  if (message.Channel != "user") return text + message.Data;

  auto infos = protocol::Parse<protocol::UserInfos>(message.Data);
  if (!infos) return text;
  const std::string masked(user::kMaskedField);
  for (protocol::UserInfo& user : infos->Users) {
    user.HashMeta = masked;
    user.HashType = masked;
    user.SrpSalt = masked;
    user.SrpVerifier = masked;
    user.TOTPKey = masked;
  }
  return text + protocol::Dump(*infos);
}

}  // namespace z7::websocket
