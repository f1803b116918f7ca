// A boolean that threads wait on: each change wakes the waiters that wanted the new value,
// beside a cancellation signal and a time-out on a clock. Nothing polls it.
#pragma once

#include <chrono>
#include <list>
#include <optional>
#include <mutex>
#include <utility>

#include "lib/base/clock.h"
#include "lib/base/signal.h"

namespace z7::base {

class StateFlag {
 public:
  StateFlag() = default;
  StateFlag(const StateFlag&) = delete;
  StateFlag& operator=(const StateFlag&) = delete;

  // Wakes every waiter that wanted `value`.
  void Set(bool value);
  bool Get() const;
  // True once the flag is `wanted`; false when `cancel` (may be null) fired first or
  // `timeout` passed on `clock`. A negative time-out never passes.
  bool WaitFor(bool wanted, const Signal* cancel, std::chrono::milliseconds timeout,
               const Clock& clock = Clock()) const;

 private:
  mutable std::mutex mu_;  // guards value_ and waiters_
  bool value_ = false;
  // Each waiter's wanted value and the signal that ends its wait.
  mutable std::list<std::pair<bool, Signal*>> waiters_;
};

}  // namespace z7::base
