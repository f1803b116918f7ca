// The local look-up of a user for the sign-in handshake when the directory does not answer:
// the user's row in the random-key store by name, then the user's record in the verifier
// store by that row's identifier, both read under the database section. With the setting
// "offline_sign_in_days" above 0, a record the directory last confirmed longer ago than that
// no longer serves.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/signal.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/user/context/user_ctx.h"
#include "lib/utils/config_manager.h"
#include "lib/utils/system_lock.h"

namespace z7::ipc::handler {

inline constexpr std::string_view kOfflineSignInDaysKey = "offline_sign_in_days";
// What the sign-in is told when the user's offline record is too old.
inline constexpr std::string_view kOfflineExpiredReason = "offline sign-in expired; connect to the network";
// The offline record is older than the setting allows.
const base::Error& ErrOfflineExpired();

class UserInfoStore {
 public:
  // The section is not waited for once `abort` (the service's stop) fires; `settings` holds
  // the limit, `now` tells the time the records' age is reckoned at.
  UserInfoStore(db::randomDb& random_db, db::verifierDb& verifier_db, utils::ISystemLock& db_critical,
                const base::Signal& abort, utils::ConfigManager& settings,
                base::WallClock now = &std::chrono::system_clock::now)
      : random_db_(random_db),
        verifier_db_(verifier_db),
        db_critical_(db_critical),
        abort_(abort),
        settings_(settings),
        now_(std::move(now)) {}

  base::Result<user::UserCtx> getUserInfo(const std::string& username);

 private:
  // Fails with ErrOfflineExpired when the limit is set and the user is past it (section held).
  base::Result<void> StillServes(const user::UserCtx& record);

  db::randomDb& random_db_;
  db::verifierDb& verifier_db_;
  utils::ISystemLock& db_critical_;
  const base::Signal& abort_;
  utils::ConfigManager& settings_;
  base::WallClock now_;
};

}  // namespace z7::ipc::handler
