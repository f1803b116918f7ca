// A process-local mutual-exclusion lock with a timed TryLock. Unlike std::timed_mutex it is
// defined when the owning thread tries to take it again (the attempt simply times out) and
// when another thread releases it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "lib/base/deadline.h"

namespace z7::base {

class TimedMutex {
 public:
  void Lock();
  // True when the mutex was taken before the deadline.
  bool TryLock(Deadline deadline);
  void Unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool locked_ = false;
};

}  // namespace z7::base
