// Hands the PC back to its local administrators when the device leaves management, and
// records beforehand the state of the built-in administrator to restore then.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/identity/identity.h"
#include "lib/base/error.h"
#include "lib/user/user_interface.h"
#include "lib/base/signal.h"
#include "lib/utils/system_lock.h"

namespace z7::quit_manager {

// The tracking file in the data folder; its existence marks tracking as done.
inline constexpr std::string_view kTrackingFile = "quit_manager";
// The product's own service account, which does not count as an administrator left to the user.
// The built-in administrator, whose state at approval is restored on quitting. On Linux that
// is root: the account that exists on every installation and administers it.
inline constexpr std::string_view kBuiltinAdministrator = "root";

struct UserContext {
  bool Enabled = false;
};

struct QuitManager {
  std::map<std::string, UserContext> UserMap;
};

// Records once, in the file at `tracking_path`, whether the built-in administrator of `users`
// is enabled; does nothing once recorded.
base::Result<void> Track(user::UserInterface& users, const std::string& tracking_path);

// Inside `section`, the account-sync section, which is not waited for once `abort` (the
// service's stop) fires: when no enabled administrator other than the service account is left, re-enables every
// disabled administrator and restores the state tracked in `tracking_path`. Every failure is logged. Fails when the run
// did not get as far as judging the administrators (the section could not be entered, the accounts could not be
// listed); failures on single accounts are only logged, as they always were.
base::Result<void> DoQuit(user::UserInterface& users, utils::ISystemLock& section, const base::Signal& abort,
                          const std::string& tracking_path);

}  // namespace z7::quit_manager
