// The pending-activity flag: says that the cache may hold activities. Its lock orders a
// listing of the cache against the additions made meanwhile, so that none is missed.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "lib/base/error.h"
#include "lib/base/signal.h"

namespace z7::activity {

class PendingActivities {
 public:
  explicit PendingActivities(bool initial = false) : value_(initial) {}

  void Set(bool value);
  bool Get() const;
  // Runs `op` under the flag's lock and, when it succeeded, takes its answer as the value.
  base::Result<bool> Fetch(const std::function<base::Result<bool>()>& op);
  // True as soon as the flag is set; false when `cancel` fires first.
  bool Wait(const base::Signal& cancel) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool value_;
};

}  // namespace z7::activity
