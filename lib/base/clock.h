// The pace of the agent's own waits: its back-off, its start-up waits, the pace of its
// uploads. The agent runs on real time; a test agent runs on a faster clock so that its
// end-to-end tests do not wait minutes for what the agent does slowly on purpose.
#pragma once

#include <algorithm>
#include <chrono>

namespace z7::base {

class Clock {
 public:
  // Real time.
  constexpr Clock() = default;
  // A clock on which every wait lasts 1/speed of its real length (a speed below 1 counts as 1).
  static constexpr Clock Faster(int speed) { return Clock(std::max(speed, 1)); }

  // How long a wait of `period` on this clock lasts in real time.
  template <typename Rep, typename Period>
  constexpr std::chrono::duration<Rep, Period> Lasting(std::chrono::duration<Rep, Period> period) const {
    return period / speed_;
  }
  constexpr int speed() const { return speed_; }

 private:
  constexpr explicit Clock(int speed) : speed_(speed) {}
  int speed_ = 1;
};

}  // namespace z7::base
