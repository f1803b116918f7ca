/*
 * Builds a reply whose users differ only by the index in their identifier and names, so output is
 * the same on every run.
 */
#include "test/support/user_reply.h"

#include <string>

namespace z7::testing {

protocol::UserInfos DirectoryReply(int count) {
  protocol::UserInfos reply{.NotFound = {}, .Forbidden = {}, .Users = {}, .IDType = "Username"};
  // The count must not be negative: -1 would convert to the largest size_t and make reserve throw.
  // Zero gives a reply with no users.
  reply.Users.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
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

}  // namespace z7::testing
