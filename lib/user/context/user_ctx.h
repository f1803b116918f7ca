// One user of the cloud directory as the agent keeps it. A plain value: copied, not shared,
// between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace z7::user {

struct UserCtx {
  std::string UserID;
  std::string Username;  // the local account's name; compared without regard to case
  std::string DisplayName;
  std::string HashType;     // sensitive
  std::string HashMeta;     // sensitive
  std::string SrpVerifier;  // sensitive: hexadecimal number
  std::string SrpSalt;      // sensitive: hexadecimal number
  std::string UserStatus;   // "Active", "Disabled", "Staged", "PasswordExpired", "PasswordPending"
  std::int64_t UID = 0;
  std::int64_t GID = 0;
  std::string TOTPKey;  // sensitive
  std::string Privilege;
  std::int64_t Version = 0;

  // True unless the directory disabled the user ("Disabled", exactly).
  bool IsEnabled() const { return UserStatus != "Disabled"; }

  bool operator==(const UserCtx&) const = default;
};

// What a log shows in place of a sensitive field.
inline constexpr std::string_view kMaskedField = "******";

}  // namespace z7::user
