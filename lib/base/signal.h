// A cancellation signal: fired once, stays fired, and can be waited on beside a timer or
// beside other signals. Other waits of the concurrency kit (queues) subscribe to signals so
// that a firing wakes them at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <list>
#include <mutex>

#include "lib/base/deadline.h"

namespace z7::base {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal; later calls do nothing. Wakes every waiter and listener.
  void Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }

  void Wait() const;
  // True when the signal fired before the deadline.
  bool WaitUntil(Deadline deadline) const;
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    return WaitUntil(Deadline::In(timeout));
  }

  // Runs `on_fire` once when the signal fires (at once if it already has) for as long as
  // the subscription lives. The callback runs on the firing thread with the signal's
  // internal lock held: it must be short and must not touch this signal.
  class Subscription {
   public:
    Subscription(const Signal* signal, std::function<void()> on_fire);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    const Signal* signal_;
    std::list<std::function<void()>>::iterator it_;
  };

 private:
  std::atomic<bool> fired_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::list<std::function<void()>> listeners_;
};

using Signals = std::initializer_list<const Signal*>;

// Waits until one of the signals fires or the deadline passes. Returns the index of a
// fired signal, or -1 on time-out. Null entries are skipped.
int WaitAny(Signals signals, Deadline deadline);

}  // namespace z7::base
