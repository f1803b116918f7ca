/*
 * Turns a count of failures in a row into a wait of 2^n - 1 seconds with a cap of 10, and waits it
 * out unless a signal ends it early.
 */
#include "lib/service/backoff.h"

#include <algorithm>
#include <chrono>

namespace z7::service {
namespace {

constexpr int kMaxBackoffUnits = 10;

}  // namespace

int BackoffUnits(int fail_count) {
  if (fail_count >= 4) return kMaxBackoffUnits;  // 2^4 - 1 is past the cap already
  // A negative count is taken as 0, which keeps the shift defined and gives no wait.
  return std::min((1 << std::max(fail_count, 0)) - 1, kMaxBackoffUnits);
}

bool WaitOutBackoff(const base::Clock& clock, const base::Signal& stop, int fail_count) {
  return clock.WaitFor(stop, std::chrono::seconds(BackoffUnits(fail_count)));
}

}  // namespace z7::service
