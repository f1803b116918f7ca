/*
 * Saves the built-in administrator's enabled state to a JSON file once, and later uses it when the
 * PC goes back to its local administrators. The hand-back runs inside the account-sync section: it
 * cleans up each user's settings, collects the administrators, and stops there if an enabled one
 * besides the service account exists. Otherwise it enables all the collected ones and then applies
 * the saved state, which therefore has the last word. Failing to enter the section or to list the
 * accounts is returned to the caller, while trouble with a single account is logged and passed
 * over.
 */
#include "lib/identity/identity.h"
#include "lib/quit_manager/quit_manager.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "lib/quit_manager/log.h"
#include "lib/user/user_interface.h"
#include "lib/utils/files.h"
#include "lib/utils/service_abort.h"

namespace z7::quit_manager {

void to_json(nlohmann::json& j, const UserContext& c) { j = nlohmann::json{{"enabled", c.Enabled}}; }
// A missing key keeps the default false, so such an entry is restored as a disabled account.
void from_json(const nlohmann::json& j, UserContext& c) {
  if (j.contains("enabled")) j.at("enabled").get_to(c.Enabled);
}
void to_json(nlohmann::json& j, const QuitManager& q) { j = nlohmann::json{{"user_map", q.UserMap}}; }
// A missing or null map leaves UserMap empty, and recoverTracked then changes no account.
void from_json(const nlohmann::json& j, QuitManager& q) {
  if (j.contains("user_map") && !j.at("user_map").is_null()) j.at("user_map").get_to(q.UserMap);
}

namespace {

using Admins = std::map<std::string, bool>;

// Maps each administrator to whether it is enabled. An account whose membership or state cannot be
// read is left out, so it neither stops the hand-back nor gets re-enabled.
base::Result<Admins> getAdmins(user::UserInterface& users) {
  auto names = users.List();
  if (!names) return base::Unexpected(names.error());
  Admins admins;
  for (const auto& name : *names) {
    auto is_admin = users.IsUserInAdminGroup(name);
    if (!is_admin) {
      Log().Error("enableAdmins: IsUserInAdminGroup for {} failed, {}", name, is_admin.error());
      continue;
    }
    if (!*is_admin) continue;
    auto enabled = users.GetEnabled(name);
    if (!enabled) {
      Log().Error("enableAdmins: GetEnabled for {} failed, {}", name, enabled.error());
      continue;
    }
    admins[name] = *enabled;
  }
  return admins;
}

void enableAdmins(user::UserInterface& users, const Admins& admins) {
  for (const auto& [name, enabled] : admins) {
    if (enabled) continue;
    Log().Info("enableAdmins: re-enable {}", name);
    if (auto done = users.SetEnabled(name, true); !done) {
      Log().Error("enableAdmins: SetEnabled for {} failed, {}", name, done.error());
    }
  }
}

// Sets each tracked account to its saved state, which may disable it again. Without a readable
// file the accounts stay as enableAdmins left them.
void recoverTracked(user::UserInterface& users, const std::string& tracking_path) {
  QuitManager tracked;
  if (auto read = utils::ReadFileToStruct(tracking_path, tracked); !read) {
    Log().Error("recoverTracked: ReadFileToStruct failed, {}", read.error());
    return;
  }
  for (const auto& [name, context] : tracked.UserMap) {
    // The outer braces are escaped, so false is logged as {false}.
    const std::string entry = fmt::format("{{{}}}", context.Enabled);
    Log().Info("DoQuitRecover for {}, {}", name, entry);
    if (auto done = users.SetEnabled(name, context.Enabled); !done) {
      Log().Error("DoQuitRecover for {}, {} failed {}", name, entry, done.error());
    }
  }
}

base::Result<void> quitLocked(user::UserInterface& users, const std::string& tracking_path) {
  auto names = users.List();
  if (!names) return base::Unexpected(names.error());
  // Runs before the administrators are judged, so it takes effect even when the hand-back is then
  // skipped. Its result is ignored on purpose of going on to the next account.
  for (const auto& name : *names) (void)users.CleanupUserSetting(name);

  auto admins = getAdmins(users);
  if (!admins) {
    Log().Error("DoQuit: getAdmins failed, {}", admins.error());
    return base::Unexpected(admins.error());
  }
  for (const auto& [name, enabled] : *admins) {
    if (enabled && !users.SameUsername(name, identity::kServiceAccount)) {
      Log().Info("DoQuit: There's an enabled admin ({}), skip", name);
      // Success, not failure: the PC already has an administrator, so the caller may count the
      // step as done.
      return {};
    }
  }
  Log().Info("DoQuit: There's no enabled admin, do quit");
  enableAdmins(users, *admins);
  // Must follow enableAdmins: an administrator tracked as disabled is enabled there and disabled
  // again here. In the other order it would end up enabled.
  recoverTracked(users, tracking_path);
  return {};
}

}  // namespace

base::Result<void> Track(user::UserInterface& users, const std::string& tracking_path) {
  struct stat info;
  // The file is never refreshed: a later change of the account must not replace the state first
  // recorded.
  if (stat(tracking_path.c_str(), &info) == 0) return {};

  QuitManager tracked;
  for (const std::string_view tracked_name : {kBuiltinAdministrator}) {
    const std::string name(tracked_name);
    auto exists = users.IsExists(name);
    if (!exists) {
      Log().Error("user.IsExists failed {}", exists.error());
      continue;
    }
    if (!*exists) {
      Log().Info("quit_manager track for {} not exists", name);
      continue;
    }
    auto enabled = users.GetEnabled(name);
    if (!enabled) {
      Log().Error("user.GetEnabled failed {}", enabled.error());
      continue;
    }
    tracked.UserMap[name] = UserContext{*enabled};
  }
  // Written even when the map is empty, as the file's existence alone marks tracking as done.
  const std::string text = nlohmann::json(tracked).dump();
  return utils::WriteFile(tracking_path, text, utils::kWriteWholeFile, 0600);
}

base::Result<void> DoQuit(user::UserInterface& users, utils::ISystemLock& section, const base::Signal& abort,
                          const std::string& tracking_path) {
  if (auto entered = utils::EnterCritical(section, utils::kCriticalTimeout, abort); !entered) {
    if (entered.error().Is(utils::ErrServiceAborted())) {
      Log().Error("lock user.SyncCritical, service aborted");
    } else {
      Log().Error("lock user.SyncCritical, {}", entered.error());
    }
    // The section was not entered, so this returns without leaving it and before any account is
    // touched.
    return entered;
  }
  auto quit = quitLocked(users, tracking_path);
  // A failed unlock is only logged, since the result tells how the account work went.
  if (auto left = utils::LeaveCritical(section); !left) Log().Error("unlock user.SyncCritical, {}", left.error());
  return quit;
}

}  // namespace z7::quit_manager
