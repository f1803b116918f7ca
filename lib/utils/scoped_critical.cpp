/*
 * Ties entering and leaving a section to an object's lifetime, logging failures instead of
 * throwing them. The paired guard builds its database part only after the account part has
 * entered, so callers must check entered() before working.
 */
#include "lib/utils/scoped_critical.h"

namespace z7::utils {

ScopedCritical::ScopedCritical(ISystemLock& section, std::string_view name, logger::Logger& log,
                               const base::Signal& abort, std::chrono::milliseconds timeout)
    : section_(section), name_(name), log_(log) {
  if (auto entered = EnterCritical(section_, timeout, abort); entered) {
    entered_ = true;
  } else {
    log_.Error("lock {}, {}", name_, entered.error());
    failure_ = entered.error();
  }
}

void ScopedCritical::Leave() {
  if (!entered_.has_value()) return;
  // Cleared before unlocking, so a failed unlock is not tried again by the destructor.
  entered_.reset();
  if (auto left = LeaveCritical(section_); !left) log_.Error("unlock {}, {}", name_, left.error());
}

ScopedAccountAndDbCritical::ScopedAccountAndDbCritical(ISystemLock& account_section, ISystemLock& db_section,
                                                       logger::Logger& log, const base::Signal& abort)
    : account_(account_section, kAccountSectionName, log, abort) {
  if (account_.entered()) db_.emplace(db_section, kDbSectionName, log, abort);
}

ScopedAccountAndDbCritical::~ScopedAccountAndDbCritical() {
  // Explicit, because member destruction alone would leave the database section first.
  account_.Leave();
  if (db_.has_value()) db_->Leave();
}

}  // namespace z7::utils
