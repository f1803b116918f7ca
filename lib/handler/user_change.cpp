#include "lib/handler/user_change.h"

#include <array>
#include <utility>

#include "lib/db/base_db.h"
#include "lib/handler/account_owners.h"
#include "lib/handler/log.h"
#include "lib/user/errors.h"
#include "lib/utils/scoped_critical.h"

namespace z7::handler {
namespace {

// Changes of privilege, from the account's current one to the record's, that sign the user
// out. Compared exactly.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLoweringPairs{{
    {"administrator", "sudo"},
    {"administrator", "general"},
    {"sudo", "general"},
    {"local_admin", "general"},
}};

}  // namespace

bool isNeedLogout(user::UserInterface& accounts, const std::string& account, bool found, const user::UserCtx& stored,
                  const protocol::UserInfo& next) {
  // Without a stored record there is nothing to compare with, and an empty one would make each new
  // user look like a password change.
  if (found && (stored.SrpSalt != next.SrpSalt || stored.SrpVerifier != next.SrpVerifier)) {
    Log().Info("{} password changed", next.Username);
    return true;
  }
  if (next.UserStatus != "Active") {
    Log().Info("{} status not active", next.Username);
    return true;
  }
  auto current = accounts.GetPrivilege(account);
  if (!current) {
    Log().Error("user.GetPrivilege '{}' ({})", account, current.error());
    // An unreadable privilege does not force a sign-out; modifyUserAndNotify reads it again and
    // stops if that fails too.
    return false;
  }
  // The pairs have a direction: "sudo" to "general" signs out, "general" to "sudo" does not.
  for (const auto& [from, to] : kLoweringPairs) {
    if (*current == from && next.Privilege == to) {
      Log().Info("{} privilege lower {} => {}", next.Username, *current, next.Privilege);
      return true;
    }
  }
  return false;
}

base::Result<void> modifyUserAndNotify(user::UserInterface& accounts, activity::ActivityLog& activities,
                                       const std::string& account, bool found, const protocol::UserInfo& next,
                                       const user::UserCtx& stored) {
  const std::string& name = next.Username;
  if (isNeedLogout(accounts, account, found, stored, next)) {
    auto out = accounts.Logout(account);
    if (out) {
      activities.AddUserSignedOut(name);
    } else if (!out.error().Is(user::ErrDupLogout())) {
      Log().Error("user.Logout {} ({})", account, out.error());
      return out;
    }
  }
  // The privilege and the enabled state are read before Modify overwrites them, as the activities
  // below compare old with new.
  auto privilege = accounts.GetPrivilege(account);
  if (!privilege) {
    Log().Error("user.GetPrivilege {} ({})", account, privilege.error());
    return base::Unexpected(privilege.error());
  }
  auto enabled = accounts.GetEnabled(account);
  if (!enabled) {
    Log().Error("user.GetEnabled '{}' ({})", account, enabled.error());
    return base::Unexpected(enabled.error());
  }
  user::UserCtx applied = protocol::ToUserCtx(next);
  applied.Username = account;
  if (auto modified = accounts.Modify(applied); !modified) {
    Log().Error("Update account (Modify) failed {}, {}", account, modified.error());
    return modified;
  }
  // Any status but "Disabled" counts as enabled, so one that is neither that nor "Active" signs
  // the user out without a disabled activity.
  const bool enabled_now = next.UserStatus != "Disabled";
  if (enabled_now != *enabled) {
    if (*enabled) {
      activities.AddUserDisabled(name);
    } else {
      activities.AddUserEnabled(name);
    }
  }
  if (*privilege != next.Privilege) activities.AddUserPrivilegeChanged(name, *privilege, next.Privilege);
  return {};
}

void UserChange::Handle(const protocol::Body& body) {
  auto notice = protocol::Read<protocol::UserChangeMessage>(body);
  if (!notice) {
    Log().Error("Fail to parse user change: {}", notice.error());
    return;
  }
  const bool queued = work_.Post(websocket::Lane::kAccounts, [this, notice = std::move(*notice)](const base::Signal&) {
    AskForRecord(*notice);
    Log().Info("Apply message 'userChangedEvent' done");
  });
  if (!queued) Log().Warn("user change not handled: the session ended");
}

void UserChange::AskForRecord(const protocol::UserChangeMessage& notice) {
  utils::ScopedCritical section(parts_.dbSection, utils::kDbSectionName, Log(), parts_.abort);
  if (!section.entered()) return;

  protocol::GetUsers request;
  auto stored = parts_.verifierDb.GetByUserID(notice.ID);
  if (stored) {
    // The stored identity counts, not the notice's name: it may be a rename.
    request = {.Users = {{.ID = stored->UserID, .Version = stored->Version}}, .IDType = "ID"};
  } else if (!stored.error().Is(db::ErrUserNotFound())) {
    Log().Error("GetByUserID failed {}", stored.error());
    return;
  } else {
    if (parts_.accounts.SameUsername(notice.Username, "guest")) return;
    if (!AccountOwners(parts_.accounts).Find(notice.Username)) return;
    request = {.Users = {{.ID = notice.Username, .Version = 0}}, .IDType = "Username"};
  }
  if (auto sent = parts_.outbound.Send("user", request); !sent)
    Log().Error("Failed to buffer response '{}'", sent.error());
}

}  // namespace z7::handler
