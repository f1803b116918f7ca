// The development cloud's directory: one tenant and its users, read from a JSON file that
// names each user's password in the clear; the directory keeps only the SRP salt and
// verifier made from it (tools/signin/client/password_key.h). Salts come from a secret of
// the cloud's state folder and the password, so a restart keeps every verifier as it was.
//
// The file:
//
//   {"tenant": "demo",
//    "users": [{"id": "u-1001", "username": "alice", "password": "...",
//               "displayName": "Alice Example",        default: the user name
//               "hashType": "pbkdf2-sha256",           or "sha256-salt-password"
//               "hashMeta": "{\"iterations\":100000}",  default for pbkdf2-sha256
//               "userStatus": "Active",                Active, Disabled, Staged,
//                                                      PasswordExpired, PasswordPending
//               "privilege": "general",                general, sudo, local_admin,
//                                                      administrator
//               "uid": 1001, "gid": 1001, "totpKey": "", "version": 1}]}
//
// Only id, username and password are required. Unknown keys, a value of the wrong type, an
// empty or over-long password or one with control characters, and an id or user name used
// twice (names compared without case) are errors that name the user and the key.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace z7::devcloud {

inline constexpr size_t kMaxPasswordBytes = 256;

class Directory {
 public:
  // Reads and checks a directory file; the error names the file. `salt_secret` keys the salts.
  static base::Result<Directory> Load(const std::string& path, std::span<const std::uint8_t> salt_secret);
  // The same for JSON text; `origin` names it in errors.
  static base::Result<Directory> Parse(std::string_view json_text, std::string_view origin,
                                       std::span<const std::uint8_t> salt_secret);

  const std::string& tenant() const { return tenant_; }

  // The reply ("UserInfos") to a device's request ("GetUsers") for users by identifier or by
  // user name: the records found, the rest in notFound. With `allowed` false every user the
  // directory knows is reported forbidden instead. Fails on a request of the wrong shape.
  base::Result<nlohmann::ordered_json> Answer(const nlohmann::json& request, bool allowed) const;

  // Changes one user, named by user name, with fields as in the file (id excepted; a
  // "password" makes a new salt and verifier). The version goes up by one. Returns the
  // changed record as a device receives it.
  base::Result<nlohmann::ordered_json> Change(std::string_view username, const nlohmann::json& fields);

  // Every user as a device receives it, in the file's order.
  const std::vector<nlohmann::ordered_json>& records() const { return records_; }

 private:
  std::vector<std::uint8_t> salt_secret_;
  std::string tenant_;
  std::vector<nlohmann::ordered_json> records_;  // UserInfo, keys in wire order
};

}  // namespace z7::devcloud
