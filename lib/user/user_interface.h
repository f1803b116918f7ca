// The local-account operations every part of the agent goes through, whatever the operating
// system underneath.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/user/context/user_ctx.h"

namespace z7::user {

inline constexpr std::string_view kPrivilegeAdministrator = "administrator";
inline constexpr std::string_view kPrivilegeGeneral = "general";
// An administrator whom sudo asks for its password (on Windows the same as "general").
inline constexpr std::string_view kPrivilegeSudo = "sudo";

// A local account as the mapping of directory users to accounts sees it.
struct LocalAccount {
  std::string name;  // the account's own spelling
  std::string id;    // what stays with the account through renames (the uid on Linux)
  // A normal account that a directory user may own: neither root nor a system account.
  bool managed = false;
  bool operator==(const LocalAccount&) const = default;
};

class UserInterface {
 public:
  virtual ~UserInterface() = default;

  virtual base::Result<void> CleanupUserSetting(const std::string& name) = 0;
  virtual base::Result<void> Create(const UserCtx& user, const std::string& password) = 0;
  // Renames `old_name` to `new_name`, moving aside an account that already bears the new name
  // to the first free getNameForRename(name_format, new_name, i), i = 1..attempts.
  virtual base::Result<void> ForceRename(const std::string& old_name, const std::string& new_name,
                                         const std::string& name_format, int attempts) = 0;
  virtual base::Result<std::string> GetDisplayName(const std::string& name) = 0;
  virtual base::Result<bool> GetEnabled(const std::string& name) = 0;
  // "administrator" or "general".
  virtual base::Result<std::string> GetPrivilege(const std::string& name) = 0;
  virtual base::Result<bool> IsExists(const std::string& name) = 0;
  virtual base::Result<bool> IsUserInAdminGroup(const std::string& name) = 0;
  // The normal local accounts.
  virtual base::Result<std::vector<std::string>> List() = 0;
  // Every local account, system accounts included, with its identity.
  virtual base::Result<std::vector<LocalAccount>> ListAccounts() = 0;
  // Ends the account's interactive session if it has one; succeeds when it has none.
  virtual base::Result<void> Logout(const std::string& name) = 0;
  virtual base::Result<void> LogoutWithoutCheck(const std::string& name) = 0;
  // Full name, group and enabled state as the record says.
  virtual base::Result<void> Modify(const UserCtx& user) = 0;
  virtual base::Result<void> Remove(const UserCtx& user) = 0;
  // Fails with ErrUserExistsWhileRename() when `new_name` is taken.
  virtual base::Result<void> Rename(const std::string& old_name, const std::string& new_name) = 0;
  virtual bool SameUsername(std::string_view a, std::string_view b) = 0;
  virtual base::Result<void> SetDisplayName(const std::string& name, const std::string& full_name) = 0;
  virtual base::Result<void> SetEnabled(const std::string& name, bool enabled) = 0;
  virtual base::Result<void> SetPrivilege(const std::string& name, const std::string& privilege) = 0;
};

}  // namespace z7::user
