// A queue of capacity 0 (hand-over: an offer completes only when a taker has the value) or
// 1 (an offer completes when the single slot is free), with offers and takes that give up
// at a deadline or when one of the given signals fires.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lib/base/deadline.h"
#include "lib/base/signal.h"

namespace z7::base {

enum class WaitStatus { kOk, kTimeout, kCancelled };

template <typename T>
class Queue {
 public:
  // Only capacities 0 and 1 exist; anything above 1 is treated as 1.
  explicit Queue(int capacity) : handover_(capacity == 0) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Puts the value in. On a hand-over queue the call returns kOk only once a taker has
  // received the value; when it gives up, the value is withdrawn and no taker gets it.
  WaitStatus Offer(T value, Deadline deadline = Deadline::Never(), Signals cancel = {}) {
    auto wakers = Subscribe(cancel);
    std::unique_lock lock(mu_);
    WaitStatus status = WaitFor(lock, deadline, cancel, [this] { return !slot_.has_value(); });
    if (status != WaitStatus::kOk) return status;
    slot_.emplace(std::move(value));
    const std::uint64_t ticket = ++offered_;
    cv_.notify_all();
    if (!handover_) return WaitStatus::kOk;

    status = WaitFor(lock, deadline, cancel, [&] { return taken_ >= ticket; });
    if (status != WaitStatus::kOk && taken_ < ticket) {
      slot_.reset();  // still ours: nobody has taken it
      cv_.notify_all();
      return status;
    }
    return WaitStatus::kOk;
  }

  // Takes a value out; empty when the deadline passed or a signal fired first.
  std::optional<T> Take(Deadline deadline = Deadline::Never(), Signals cancel = {}) {
    auto wakers = Subscribe(cancel);
    std::unique_lock lock(mu_);
    if (WaitFor(lock, deadline, cancel, [this] { return slot_.has_value(); }) != WaitStatus::kOk) {
      return std::nullopt;
    }
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return value;
  }

 private:
  using Subscriptions = std::vector<std::unique_ptr<Signal::Subscription>>;

  // Each signal wakes this queue's waiters when it fires. The callback takes the queue's
  // lock before notifying, so a waiter between its check and its wait cannot miss it.
  Subscriptions Subscribe(Signals cancel) {
    Subscriptions subscriptions;
    for (const Signal* s : cancel) {
      if (s == nullptr) continue;
      subscriptions.push_back(std::make_unique<Signal::Subscription>(s, [this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      }));
    }
    return subscriptions;
  }

  static bool AnyFired(Signals cancel) {
    for (const Signal* s : cancel) {
      if (s != nullptr && s->Fired()) return true;
    }
    return false;
  }

  template <typename Ready>
  WaitStatus WaitFor(std::unique_lock<std::mutex>& lock, Deadline deadline, Signals cancel, Ready ready) {
    while (!ready()) {
      if (AnyFired(cancel)) return WaitStatus::kCancelled;
      if (deadline.is_never()) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, deadline.when()) == std::cv_status::timeout && !ready()) {
        return AnyFired(cancel) ? WaitStatus::kCancelled : WaitStatus::kTimeout;
      }
    }
    return WaitStatus::kOk;
  }

  const bool handover_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  std::uint64_t offered_ = 0;
  std::uint64_t taken_ = 0;
};

}  // namespace z7::base
