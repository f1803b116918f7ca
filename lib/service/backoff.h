// The back-off between attempts that keep failing: the cloud connection's and the hand-back's.
#pragma once

#include "lib/base/clock.h"
#include "lib/base/signal.h"

namespace z7::service {

// The wait before an attempt after `fail_count` failures in a row, in whole back-off units of a
// second: 0, 1, 3, 7, then 10 for every further failure.
int BackoffUnits(int fail_count);

// Waits out that back-off on `clock`; true when `stop` fired first.
bool WaitOutBackoff(const base::Clock& clock, const base::Signal& stop, int fail_count);

// The back-off of one kind of attempt: it keeps its own count of failures in a row, which the
// attempts' outcomes move.
class Backoff {
 public:
  explicit Backoff(base::Clock clock = {}) : clock_(clock) {}

  void Failed() { ++failures_; }
  void Succeeded() { failures_ = 0; }
  int failures() const { return failures_; }
  // The next wait, in whole units of a second.
  int Units() const { return BackoffUnits(failures_); }
  // Waits out the next wait on the clock; true when `stop` fired first.
  bool WaitOut(const base::Signal& stop) const { return WaitOutBackoff(clock_, stop, failures_); }

 private:
  const base::Clock clock_;
  int failures_ = 0;
};

}  // namespace z7::service
