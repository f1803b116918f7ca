#include "lib/base/manual_time.h"

namespace z7::base {

void ManualTime::Advance(std::chrono::milliseconds step) {
  std::unique_lock lock(mu_);
  now_ += step;
  changed_.notify_all();
  changed_.wait(lock, [&] { return ends_.empty() || *ends_.begin() > now_; });
}

std::chrono::milliseconds ManualTime::Elapsed() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualTime::AwaitWaiters(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return ends_.size() >= count; });
}

bool ManualTime::WaitFor(const Signal& signal, std::chrono::milliseconds period) {
  // The firing thread holds the signal's lock while it runs this; taking mu_ there orders the
  // notification after this wait's check of the signal. The subscription outlives the lock
  // below, so that it is ended without mu_ held.
  const Signal::Subscription wake(&signal, [this] {
    { std::lock_guard lock(mu_); }
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  const std::chrono::milliseconds until = now_ + period;
  const auto in_progress = ends_.insert(until);
  changed_.notify_all();
  changed_.wait(lock, [&] { return signal.Fired() || now_ >= until; });
  ends_.erase(in_progress);
  changed_.notify_all();
  return signal.Fired();
}

}  // namespace z7::base
