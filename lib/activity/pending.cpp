#include "lib/activity/pending.h"

namespace z7::activity {

void PendingActivities::Set(bool value) {
  std::lock_guard lock(mu_);
  value_ = value;
  if (value_) cv_.notify_all();
}

bool PendingActivities::Get() const {
  std::lock_guard lock(mu_);
  return value_;
}

base::Result<bool> PendingActivities::Fetch(const std::function<base::Result<bool>()>& op) {
  std::lock_guard lock(mu_);
  auto result = op();
  if (result) value_ = *result;
  return result;
}

bool PendingActivities::Wait(const base::Signal& cancel) const {
  // The firing wakes this wait; taking the lock first means it cannot slip in between the
  // check and the sleep.
  base::Signal::Subscription wake(&cancel, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return value_ || cancel.Fired(); });
  return value_;
}

}  // namespace z7::activity
