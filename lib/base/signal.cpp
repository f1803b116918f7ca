/*
 * Implements a one-time flag that wakes its own waiters through a condition variable and outside
 * waiters through listener callbacks. Fire, subscribing and unsubscribing share one mutex, so a
 * listener cannot be removed while it runs. WaitAny joins several signals by subscribing to each.
 */
#include "lib/base/signal.h"

#include <memory>
#include <vector>

namespace z7::base {

void Signal::Fire() {
  std::lock_guard lock(mu_);
  if (fired_.load(std::memory_order_relaxed)) return;
  // Set under the lock, so a waiter cannot check the flag, miss the notification and then sleep.
  fired_.store(true, std::memory_order_release);
  cv_.notify_all();
  for (auto& listener : listeners_) listener();
}

void Signal::Wait() const { WaitUntil(Deadline::Never()); }

bool Signal::WaitUntil(Deadline deadline) const {
  std::unique_lock lock(mu_);
  auto fired = [this] { return fired_.load(std::memory_order_acquire); };
  if (deadline.is_never()) {
    cv_.wait(lock, fired);
    return true;
  }
  return cv_.wait_until(lock, deadline.when(), fired);
}

Signal::Subscription::Subscription(const Signal* signal, std::function<void()> on_fire) : signal_(signal) {
  std::lock_guard lock(signal_->mu_);
  // With the lock held, Fire comes wholly before or after this, so the callback runs once and
  // never twice.
  if (signal_->Fired()) on_fire();
  it_ = signal_->listeners_.insert(signal_->listeners_.end(), std::move(on_fire));
}

Signal::Subscription::~Subscription() {
  // Waits for a running Fire to finish, so the caller must not hold a lock that the callback
  // takes.
  std::lock_guard lock(signal_->mu_);
  signal_->listeners_.erase(it_);
}

int WaitAny(Signals signals, Deadline deadline) {
  std::mutex mu;
  std::condition_variable cv;
  auto first_fired = [&] {
    int index = 0;
    for (const Signal* s : signals) {
      if (s != nullptr && s->Fired()) return index;
      ++index;
    }
    return -1;
  };
  std::vector<std::unique_ptr<Signal::Subscription>> subscriptions;
  for (const Signal* s : signals) {
    if (s == nullptr) continue;
    subscriptions.push_back(std::make_unique<Signal::Subscription>(s, [&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    }));
  }
  // Locked only after subscribing, since a signal that has already fired runs its callback, which
  // takes `mu`, on this thread.
  std::unique_lock lock(mu);
  int fired = first_fired();
  while (fired < 0) {
    if (deadline.is_never()) {
      cv.wait(lock);
    } else if (cv.wait_until(lock, deadline.when()) == std::cv_status::timeout) {
      return first_fired();
    }
    fired = first_fired();
  }
  return fired;
}

}  // namespace z7::base
