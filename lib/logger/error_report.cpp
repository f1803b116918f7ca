/*
 * Keeps two times under one mutex: the first unreported error and the last report. Firing an error
 * arms the latch, NeedReport only reads it, and SetLastErrorSent disarms it and starts the 24-hour
 * wait.
 */
#include "lib/logger/error_report.h"

namespace z7::logger {

using namespace std::chrono_literals;

void ErrorReportLatch::NotifyErrorFired() {
  std::lock_guard lock(mu_);
  if (first_unreported_ == Clock::time_point{}) first_unreported_ = now_();
}

bool ErrorReportLatch::NeedReport() {
  std::lock_guard lock(mu_);
  if (first_unreported_ == Clock::time_point{}) return false;
  const Clock::time_point now = now_();
  if (last_report_ != Clock::time_point{} && now - last_report_ < 24h) return false;
  return now - first_unreported_ >= 10s;
}

void ErrorReportLatch::SetLastErrorSent(Clock::time_point when) {
  std::lock_guard lock(mu_);
  last_report_ = when;
  first_unreported_ = {};
}

bool ErrorReportLatch::HasUnreportedError() {
  std::lock_guard lock(mu_);
  return first_unreported_ != Clock::time_point{};
}

ErrorReportLatch& ErrorReports() {
  // Never deleted, so threads still logging during process exit find it alive.
  static auto* latch = new ErrorReportLatch();
  return *latch;
}

void ErrorReportHook(Level level) {
  // Lower numbers are more severe: this holds for 0, 1 and 2.
  if (level <= Level::kError) NotifyErrorFired();
}

}  // namespace z7::logger
