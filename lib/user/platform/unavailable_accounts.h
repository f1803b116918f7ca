// An account platform that has no accounts to offer: every operation fails with the reason it
// was made with, so that the synchronisation logs it and goes on, and sign-ins are still
// proven against the verifier store. Names still compare by the platform's rules.
#pragma once

#include "lib/base/error.h"
#include "lib/user/user_interface.h"

namespace z7::user::platform {

class UnavailableAccounts final : public UserInterface {
 public:
  explicit UnavailableAccounts(base::Error reason) : reason_(std::move(reason)) {}

  base::Result<void> CleanupUserSetting(const std::string&) override { return Refused(); }
  base::Result<void> Create(const UserCtx&, const std::string&) override { return Refused(); }
  base::Result<void> ForceRename(const std::string&, const std::string&, const std::string&, int) override {
    return Refused();
  }
  base::Result<std::string> GetDisplayName(const std::string&) override { return Refused(); }
  base::Result<bool> GetEnabled(const std::string&) override { return Refused(); }
  base::Result<std::string> GetPrivilege(const std::string&) override { return Refused(); }
  base::Result<bool> IsExists(const std::string&) override { return Refused(); }
  base::Result<bool> IsUserInAdminGroup(const std::string&) override { return Refused(); }
  base::Result<std::vector<std::string>> List() override { return Refused(); }
  base::Result<std::vector<LocalAccount>> ListAccounts() override { return Refused(); }
  base::Result<void> Logout(const std::string&) override { return Refused(); }
  base::Result<void> LogoutWithoutCheck(const std::string&) override { return Refused(); }
  base::Result<void> Modify(const UserCtx&) override { return Refused(); }
  base::Result<void> Remove(const UserCtx&) override { return Refused(); }
  base::Result<void> Rename(const std::string&, const std::string&) override { return Refused(); }
  bool SameUsername(std::string_view a, std::string_view b) override;
  base::Result<void> SetDisplayName(const std::string&, const std::string&) override { return Refused(); }
  base::Result<void> SetEnabled(const std::string&, bool) override { return Refused(); }
  base::Result<void> SetPrivilege(const std::string&, const std::string&) override { return Refused(); }

  const base::Error& reason() const { return reason_; }

 private:
  std::unexpected<base::Error> Refused() const { return base::Unexpected(reason_); }
  const base::Error reason_;
};

}  // namespace z7::user::platform
