/*
 * Gives each waiting thread a list entry pointing at a Signal on its own stack, which Set fires
 * under the mutex while the waiter sleeps without it.
 */
#include "lib/base/state_flag.h"

namespace z7::base {

void StateFlag::Set(bool value) {
  std::lock_guard lock(mu_);
  value_ = value;
  for (const auto& [wanted, reached] : waiters_) {
    if (wanted == value) reached->Fire();
  }
}

bool StateFlag::Get() const {
  std::lock_guard lock(mu_);
  return value_;
}

bool StateFlag::WaitFor(bool wanted, const Signal* cancel, std::chrono::milliseconds timeout,
                        const Clock& clock) const {
  Signal ended;
  std::list<std::pair<bool, Signal*>>::iterator waiter;
  {
    // Checking and registering under one lock leaves no gap in which a Set could be missed.
    std::lock_guard lock(mu_);
    if (value_ == wanted) return true;
    waiter = waiters_.emplace(waiters_.end(), wanted, &ended);
  }
  {
    // A cancellation ends the wait too; the subscription fires at once when it already has.
    std::optional<Signal::Subscription> on_cancel;
    if (cancel != nullptr) on_cancel.emplace(cancel, [&ended] { ended.Fire(); });
    if (timeout.count() < 0) {
      ended.Wait();
    } else {
      (void)clock.WaitFor(ended, timeout);
    }
  }
  std::lock_guard lock(mu_);
  // Must precede the end of `ended`'s life, or Set would fire a destroyed Signal.
  waiters_.erase(waiter);
  return value_ == wanted;
}

}  // namespace z7::base
