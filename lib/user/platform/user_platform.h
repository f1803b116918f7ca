// The account platform: the local-account operations over the operating system's account
// files, groups and sessions. The algorithms built from the single steps are shared; the
// steps themselves live in the *_linux.cpp files.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/user/platform/names.h"
#include "lib/user/platform/sudoers_linux.h"
#include "lib/user/user_interface.h"
#include "lib/utils/system_root.h"

namespace z7::user::platform {

struct ShadowEntry;  // the system's record of an account's password and expiry

struct PlatformOptions {
  // Where usermod, useradd, userdel and chpasswd are.
  std::string tool_dir = "/usr/sbin";
  // What checks the agent's sudo rules before they take effect.
  std::string visudo = "/usr/sbin/visudo";
  // How long a session leader may take to end after SIGHUP before it is killed.
  std::chrono::milliseconds logout_grace{5000};
};

class UserPlatform final : public UserInterface {
 public:
  // Works on the accounts, groups and sessions of the system under `root`; resolves the
  // administrators and users groups from its etc/group.
  explicit UserPlatform(utils::SystemRoot root, PlatformOptions options = {});

  base::Result<void> CleanupUserSetting(const std::string& name) override;
  base::Result<void> Create(const UserCtx& user, const std::string& password) override;
  base::Result<void> ForceRename(const std::string& old_name, const std::string& new_name,
                                 const std::string& name_format, int attempts) override;
  base::Result<std::string> GetDisplayName(const std::string& name) override;
  base::Result<bool> GetEnabled(const std::string& name) override;
  base::Result<std::string> GetPrivilege(const std::string& name) override;
  base::Result<bool> IsExists(const std::string& name) override;
  base::Result<bool> IsUserInAdminGroup(const std::string& name) override;
  base::Result<std::vector<std::string>> List() override;
  base::Result<std::vector<LocalAccount>> ListAccounts() override;
  base::Result<void> Logout(const std::string& name) override;
  base::Result<void> LogoutWithoutCheck(const std::string& name) override;
  base::Result<void> Modify(const UserCtx& user) override;
  base::Result<void> Remove(const UserCtx& user) override;
  base::Result<void> Rename(const std::string& old_name, const std::string& new_name) override;
  bool SameUsername(std::string_view a, std::string_view b) override;
  base::Result<void> SetDisplayName(const std::string& name, const std::string& full_name) override;
  base::Result<void> SetEnabled(const std::string& name, bool enabled) override;
  base::Result<void> SetPrivilege(const std::string& name, const std::string& privilege) override;

  // Adds ("add") or removes ("delete") the account of a system service to or from the
  // administrators group.
  base::Result<void> AdjustServiceGroup(const std::string& name, const std::string& action);

  const std::string& admins_group() const { return admins_group_; }
  const std::string& users_group() const { return users_group_; }

 private:
  // Membership that is already as asked counts as done.
  base::Result<void> adjustGroupMembership(const std::string& name, const std::string& group,
                                           const std::string& action);
  base::Result<void> Usermod(const std::string& name, std::vector<std::string> options, int* exit_status = nullptr);
  // The shadow entry of an existing account.
  base::Result<ShadowEntry> RequireShadow(const std::string& name);
  // Clears the expiry and the lock marks in front of a password.
  base::Result<void> UnlockAndUnexpire(const ShadowEntry& shadow);
  // The administrator groups (sudo, wheel, admin) that exist, in order of preference.
  base::Result<std::vector<std::string>> AdminGroups();

  const utils::SystemRoot root_;
  const PlatformOptions options_;
  // The rules of the users who run sudo without their password ("administrator").
  SudoersDropIn sudoers_;
  std::string admins_group_;
  std::string users_group_;
};

// The name to try at the i-th attempt of moving `name` aside: `name` itself for i = 0,
// otherwise `format` with "%s" replaced by the name and "%d" by i, the name cut so that the
// result stays within 20 bytes. A cut never splits a UTF-8 character.
std::string getNameForRename(std::string_view format, std::string_view name, int i);

}  // namespace z7::user::platform
