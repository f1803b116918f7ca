// The time of a manual clock (Clock::Manual), for tests of parts that wait on purpose: it
// stands still until the test moves it on, so a test asserts on the clock ("not before the
// pace has passed", "ended with no time passing") instead of on real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

#include "lib/base/signal.h"

namespace z7::base {

class ManualTime {
 public:
  ManualTime() = default;
  ManualTime(const ManualTime&) = delete;
  ManualTime& operator=(const ManualTime&) = delete;

  // Moves time on by `step`: every wait whose period has passed ends, and has returned when
  // this returns, so that a following AwaitWaiters counts only waits still in progress.
  void Advance(std::chrono::milliseconds step);
  // How far time has been moved on since the start.
  std::chrono::milliseconds Elapsed() const;
  // Blocks until at least `count` waits are in progress, so that a test moves time on only
  // once the wait it means has begun; false when `timeout` of real time passes first.
  bool AwaitWaiters(size_t count, std::chrono::milliseconds timeout) const;

  // The wait of a manual clock: until `signal` fires or `period` has passed on this time;
  // true when the signal fired.
  bool WaitFor(const Signal& signal, std::chrono::milliseconds period);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::chrono::milliseconds now_{0};               // guarded by mu_
  std::multiset<std::chrono::milliseconds> ends_;  // of the waits in progress; guarded by mu_
};

}  // namespace z7::base
