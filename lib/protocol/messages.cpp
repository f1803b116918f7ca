// Conversion of a received user record into the agent's own.
#include "lib/protocol/messages.h"

namespace z7::protocol {

user::UserCtx ToUserCtx(const UserInfo& info) {
  user::UserCtx ctx;
  ctx.UserID = info.ID;
  ctx.Username = info.Username;
  ctx.DisplayName = info.DisplayName;
  ctx.HashType = info.HashType;
  ctx.HashMeta = info.HashMeta;
  ctx.SrpVerifier = info.SrpVerifier;
  ctx.SrpSalt = info.SrpSalt;
  ctx.UserStatus = info.UserStatus;
  ctx.UID = info.UID;
  ctx.GID = info.GID;
  ctx.TOTPKey = info.TOTPKey;
  ctx.Privilege = info.Privilege;
  ctx.Version = info.Version;
  return ctx;
}

}  // namespace z7::protocol
