// A counting latch that can be added to at any time: Add before starting work, Done when
// it ends, Wait for the count to reach zero.
#pragma once

#include <condition_variable>
#include <mutex>

#include "lib/base/deadline.h"

namespace z7::base {

class WaitGroup {
 public:
  void Add(int n = 1);
  // Counts one piece of work as ended. More Done calls than Add calls is a programming
  // error and aborts, as a negative count would let Wait return early.
  void Done();
  void Wait();
  // True when the count reached zero before the deadline.
  bool WaitUntil(Deadline deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace z7::base
