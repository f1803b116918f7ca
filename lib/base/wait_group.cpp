#include "lib/base/wait_group.h"

#include <cstdio>
#include <cstdlib>

namespace z7::base {

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() { WaitUntil(Deadline::Never()); }

bool WaitGroup::WaitUntil(Deadline deadline) {
  std::unique_lock lock(mu_);
  auto zero = [this] { return count_ == 0; };
  if (deadline.is_never()) {
    cv_.wait(lock, zero);
    return true;
  }
  return cv_.wait_until(lock, deadline.when(), zero);
}

}  // namespace z7::base
