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

}  // namespace z7::service
