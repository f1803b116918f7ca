#include "lib/websocket/work_lane.h"

#include <utility>

namespace z7::websocket {
namespace {

// Wakes the lane's waiters when `end` fires. The lane's lock is taken first, so that a waiter
// that has just seen the signal unfired is already waiting when the wake comes.
base::Signal::Subscription WakeOn(const base::Signal& end, std::mutex& mu, std::condition_variable& changed) {
  return base::Signal::Subscription(&end, [&mu, &changed] {
    { std::lock_guard lock(mu); }
    changed.notify_all();
  });
}

}  // namespace

bool WorkLane::Post(SessionWork::Job job, const base::Signal& end) {
  const auto wake = WakeOn(end, mu_, changed_);
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return jobs_.size() < capacity_ || end.Fired(); });
  if (end.Fired()) return false;
  jobs_.push_back(std::move(job));
  changed_.notify_all();
  return true;
}

void WorkLane::Run(const base::Signal& end, bool drain) {
  const auto wake = WakeOn(end, mu_, changed_);
  for (;;) {
    SessionWork::Job job;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !jobs_.empty() || end.Fired(); });
      if (jobs_.empty() || (end.Fired() && !drain)) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      changed_.notify_all();  // room for a waiting poster
    }
    job(end);
  }
  std::lock_guard lock(mu_);
  jobs_.clear();
}

}  // namespace z7::websocket
