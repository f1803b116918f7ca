// Critical sections held for one scope: entered in the constructor, left in the destructor,
// so that no path through the guarded work can forget to leave.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/logger/logger.h"
#include "lib/utils/system_lock.h"

namespace z7::utils {

class ScopedCritical {
 public:
  // Enters `section` with the time-out, giving up once `abort` (the service's stop) fires; a
  // failure is logged to `log` as "lock <name>, <error>", where `name` is how the logs call the
  // section (for example "db.DBCritical").
  ScopedCritical(ISystemLock& section, std::string_view name, logger::Logger& log, const base::Signal& abort,
                 std::chrono::milliseconds timeout = kCriticalTimeout);
  ~ScopedCritical() { Leave(); }
  ScopedCritical(const ScopedCritical&) = delete;
  ScopedCritical& operator=(const ScopedCritical&) = delete;

  bool entered() const { return entered_.has_value(); }
  // Why entering failed; only when not entered.
  const base::Error& error() const { return *failure_; }
  // Leaves early (a failure is logged as "unlock <name>, <error>"); later calls do nothing.
  void Leave();

 private:
  ISystemLock& section_;
  const std::string name_;
  logger::Logger& log_;
  std::optional<bool> entered_;
  std::optional<base::Error> failure_;
};

// The account-sync section and then the database section, for work on both accounts and
// stores. The database section is entered only once the account section is held; both are
// left together, the account section first.
class ScopedAccountAndDbCritical {
 public:
  ScopedAccountAndDbCritical(ISystemLock& account_section, ISystemLock& db_section, logger::Logger& log,
                             const base::Signal& abort);
  ~ScopedAccountAndDbCritical();
  ScopedAccountAndDbCritical(const ScopedAccountAndDbCritical&) = delete;
  ScopedAccountAndDbCritical& operator=(const ScopedAccountAndDbCritical&) = delete;

  bool entered() const { return db_.has_value() && db_->entered(); }
  // Why entering failed; only when not entered.
  const base::Error& error() const { return account_.entered() ? db_->error() : account_.error(); }

 private:
  ScopedCritical account_;
  std::optional<ScopedCritical> db_;
};

inline constexpr std::string_view kAccountSectionName = "user.SyncCritical";
inline constexpr std::string_view kDbSectionName = "db.DBCritical";

}  // namespace z7::utils
