/*
 * Keeps the flags in a map under a reader/writer lock and waits by polling through Get, so the
 * lock is free during each sleep and setters are not held up.
 */
#include "lib/utils/flag_watcher.h"

#include <mutex>

namespace z7::utils {

void FlagWatcher::set(bool value, std::initializer_list<Flag> flags) {
  std::unique_lock lock(mu_);
  for (Flag flag : flags) flags_[flag] = value;
}

bool FlagWatcher::Get(Flag flag) const {
  std::shared_lock lock(mu_);
  const auto it = flags_.find(flag);
  return it != flags_.end() && it->second;
}

bool FlagWatcher::Wait(Flag flag, bool wanted, const base::Signal* cancel, std::chrono::milliseconds timeout,
                       const base::Clock& clock) const {
  const base::Signal never;
  const base::Signal& stop = cancel != nullptr ? *cancel : never;
  const bool bounded = timeout.count() >= 0;
  // The time-out becomes a number of whole intervals: 250 ms / 100 ms allows 2 sleeps and 3 tests
  // of the flag, and 0 ms allows one test and no sleep.
  const long long polls_allowed = bounded ? timeout / kPollInterval : 0;
  for (long long polls = 0;; ++polls) {
    if (Get(flag) == wanted) return true;
    if (bounded && polls >= polls_allowed) return false;
    if (clock.WaitFor(stop, kPollInterval)) return false;
  }
}

}  // namespace z7::utils
