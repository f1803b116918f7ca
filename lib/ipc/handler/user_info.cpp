/*
 * Joins two stores to find a user's offline record, then decides whether it is still recent enough
 * to use. getUserInfo enters the section first, and a failure at any step ends the look-up with
 * that step's error.
 */
#include "lib/ipc/handler/user_info.h"

#include "lib/ipc/log.h"
#include "lib/utils/scoped_critical.h"

namespace z7::ipc::handler {

const base::Error& ErrOfflineExpired() {
  static const base::Error error{std::string(kOfflineExpiredReason)};
  return error;
}

base::Result<user::UserCtx> UserInfoStore::getUserInfo(const std::string& username) {
  Log().Info("getUserInfo: {}", username);
  // Held only for the two reads: a sign-in never waits on the section across a cloud wait.
  utils::ScopedCritical section(db_critical_, utils::kDbSectionName, Log(), abort_);
  if (!section.entered()) return base::Unexpected(section.error());

  auto row = random_db_.GetUser("", username);
  if (!row) {
    Log().Info("GetUser: {}", row.error());
    return base::Unexpected(row.error());
  }
  auto record = verifier_db_.GetByUserID(row->UserID);
  if (!record) {
    Log().Info("GetByUserID ({})", record.error());
    return base::Unexpected(record.error());
  }
  // Checked before the section is left, because StillServes reads the verifier store again.
  if (auto serves = StillServes(*record); !serves) return base::Unexpected(serves.error());
  return record;
}

base::Result<void> UserInfoStore::StillServes(const user::UserCtx& record) {
  const std::int64_t days = settings_.GetIntConfig(std::string(kOfflineSignInDaysKey), 0);
  // Zero or a negative number means no limit, and the age is not even read.
  if (days <= 0) return {};
  auto since = verifier_db_.SinceConfirmed(record.UserID, now_());
  if (!since)
    return base::Unexpected(base::Errorf("the age of {}'s offline record ({})", record.Username, since.error()));
  const auto limit = std::chrono::days(days);
  // With days = 7, an age of exactly 168 hours still serves; 7 days and 1 hour is refused, though
  // the log rounds it down to 7.
  if (*since <= limit) return {};
  Log().Info("offline sign-in of {} refused: the directory last confirmed the user {} days ago, {} allows {}",
             record.Username, std::chrono::floor<std::chrono::days>(*since).count(), kOfflineSignInDaysKey, days);
  return base::Unexpected(ErrOfflineExpired());
}

}  // namespace z7::ipc::handler
