#include "lib/base/timed_mutex.h"

namespace z7::base {

void TimedMutex::Lock() { TryLock(Deadline::Never()); }

bool TimedMutex::TryLock(Deadline deadline) {
  std::unique_lock lock(mu_);
  auto free = [this] { return !locked_; };
  if (deadline.is_never()) {
    cv_.wait(lock, free);
  } else if (!cv_.wait_until(lock, deadline.when(), free)) {
    return false;
  }
  locked_ = true;
  return true;
}

void TimedMutex::Unlock() {
  {
    std::lock_guard lock(mu_);
    locked_ = false;
  }
  cv_.notify_one();
}

}  // namespace z7::base
