// A critical section held for one scope: entered with the common 5-second time-out in the
// constructor, left in the destructor. Failures to enter and to leave are logged to the
// caller's component logger as "lock <name>, ..." and "unlock <name>, ...", at the caller's
// place in the code.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/logger/logger.h"
#include "lib/utils/system_lock.h"

namespace z7::utils {

class CriticalSection {
 public:
  // `name` is how log lines call the section, e.g. "db.DBCritical".
  CriticalSection(ISystemLock& section, std::string_view name, logger::Logger& log,
                  std::source_location where = std::source_location::current());
  ~CriticalSection() { Leave(); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  // True when the section was entered.
  explicit operator bool() const { return !error_.has_value(); }
  // Why the section was not entered (ErrServiceAborted once the service stops).
  const base::Error& error() const { return *error_; }
  // Leaves before the end of the scope, for callers that must leave in a given order.
  void Leave();

 private:
  ISystemLock& section_;
  const std::string name_;
  logger::Logger& log_;
  const std::source_location where_;
  std::optional<base::Error> error_;
  bool held_ = false;
};

}  // namespace z7::utils
