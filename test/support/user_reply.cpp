/*
 * Builds directory replies for tests, either from a count of made-up users or from records the
 * agent already holds. Records made from the agent's own users can be passed on to the function
 * that wraps them in a reply and serialises it with the protocol's own encoder.
 */
#include "test/support/user_reply.h"

#include <string>
#include <utility>

#include "lib/protocol/json_codec.h"

namespace z7::testing {

protocol::UserInfos DirectoryReply(int count) {
  protocol::UserInfos reply{.NotFound = {}, .Forbidden = {}, .Users = {}, .IDType = "Username"};
  // `count` must not be negative: the cast would turn -1 into a huge size and reserve would throw.
  // Zero gives a reply without users.
  reply.Users.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    // The contents are fixed apart from the number, so the same count gives the same reply. The
    // verifier and salt are filler of the right length, not values that a password would match.
    reply.Users.push_back({.ID = "id-" + n,
                           .Username = "user" + n,
                           .DisplayName = "User " + n,
                           .HashType = "argon2",
                           .HashMeta = "m=65536",
                           .SrpVerifier = std::string(512, 'a'),
                           .SrpSalt = std::string(32, 'b'),
                           .UserStatus = "Active",
                           .UID = 0,
                           .GID = 0,
                           .TOTPKey = "",
                           .Privilege = "general",
                           .Version = 1});
  }
  return reply;
}

// Copies the identity and credential fields unchanged, so only the version, the privilege and the
// zeroed UID and GID can differ from `user`. A user at version 4 gives a record at version 5.
protocol::UserInfo DirectoryRecord(const user::UserCtx& user, std::string privilege) {
  return {.ID = user.UserID,
          .Username = user.Username,
          .DisplayName = user.DisplayName,
          .HashType = user.HashType,
          .HashMeta = user.HashMeta,
          .SrpVerifier = user.SrpVerifier,
          .SrpSalt = user.SrpSalt,
          .UserStatus = user.UserStatus,
          .UID = 0,
          .GID = 0,
          .TOTPKey = user.TOTPKey,
          .Privilege = std::move(privilege),
          .Version = user.Version + 1};
}

// Takes its arguments by value and moves them into the reply, so a caller can hand over
// temporaries without copying the records.
std::string ReplyText(std::vector<protocol::UserInfo> users, std::string id_type, std::vector<std::string> not_found,
                      std::vector<std::string> forbidden) {
  return protocol::Dump(protocol::UserInfos{.NotFound = std::move(not_found),
                                            .Forbidden = std::move(forbidden),
                                            .Users = std::move(users),
                                            .IDType = std::move(id_type)});
}

}  // namespace z7::testing
