// The error-report latch: remembers when an error was first logged since the last log report
// and decides when the next report is due (an error at least 10 seconds old, and no report
// in the last 24 hours).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "lib/logger/level.h"

namespace z7::logger {

class ErrorReportLatch {
 public:
  using Clock = std::chrono::system_clock;
  using Now = std::function<Clock::time_point()>;

  explicit ErrorReportLatch(Now now = Clock::now) : now_(std::move(now)) {}

  void NotifyErrorFired();
  bool NeedReport();
  void SetLastErrorSent(Clock::time_point when);
  // True while an error logged since the last report waits to be reported.
  bool HasUnreportedError();

 private:
  Now now_;
  std::mutex mu_;
  Clock::time_point first_unreported_{};  // epoch: none
  Clock::time_point last_report_{};       // epoch: never
};

// The process-wide latch and its operations.
ErrorReportLatch& ErrorReports();
inline void NotifyErrorFired() { ErrorReports().NotifyErrorFired(); }
inline bool NeedReport() { return ErrorReports().NeedReport(); }
inline void SetLastErrorSent(std::chrono::system_clock::time_point when) { ErrorReports().SetLastErrorSent(when); }

// The hook every logger runs for each entry it writes: errors and worse arm the latch.
void ErrorReportHook(Level level);

}  // namespace z7::logger
