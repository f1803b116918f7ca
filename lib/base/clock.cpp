/*
 * Sends a wait to the manual time if one is set, otherwise to the signal with its period divided
 * by the speed.
 */
#include "lib/base/clock.h"

#include "lib/base/manual_time.h"

namespace z7::base {

bool Clock::WaitFor(const Signal& signal, std::chrono::milliseconds period) const {
  if (manual_ != nullptr) return manual_->WaitFor(signal, period);
  return signal.WaitFor(Lasting(period));
}

}  // namespace z7::base
