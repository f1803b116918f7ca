// The pace of the agent's own waits: its back-off, its start-up waits, the pace of its
// uploads. The agent runs on real time; a test agent runs on a faster clock so that its
// end-to-end tests do not wait minutes for what the agent does slowly on purpose, and an
// in-process test runs a part on a manual clock whose time passes only when the test moves it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include "lib/base/signal.h"

namespace z7::base {

class ManualTime;

class Clock {
 public:
  // Real time.
  constexpr Clock() = default;
  // A clock on which every wait lasts 1/speed of its real length (a speed below 1 counts as 1).
  static constexpr Clock Faster(int speed) { return Clock(std::max(speed, 1), nullptr); }
  // A clock whose time is `time`: its waits end only once the test has moved `time` on by
  // their period (or when their signal fires). `time` outlives the clock and its copies.
  static constexpr Clock Manual(ManualTime& time) { return Clock(1, &time); }

  // How long a wait of `period` on this clock lasts in real time (on a manual clock, which
  // does not run on real time, the period itself).
  template <typename Rep, typename Period>
  constexpr std::chrono::duration<Rep, Period> Lasting(std::chrono::duration<Rep, Period> period) const {
    return period / speed_;
  }
  constexpr int speed() const { return speed_; }

  // Waits until `signal` fires or `period` has passed on this clock; true when the signal fired.
  bool WaitFor(const Signal& signal, std::chrono::milliseconds period) const;

 private:
  constexpr Clock(int speed, ManualTime* manual) : speed_(speed), manual_(manual) {}
  int speed_ = 1;
  ManualTime* manual_ = nullptr;
};

// The time of day, for the parts that date what they keep (failures, codes, confirmations); the
// real one is std::chrono::system_clock::now, a test gives its own.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

}  // namespace z7::base
