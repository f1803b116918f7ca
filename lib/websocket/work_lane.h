// One lane of a session's work beside its router: a bounded first-in first-out queue of jobs
// that one thread runs in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "lib/base/signal.h"
#include "lib/websocket/message_handler.h"

namespace z7::websocket {

class WorkLane {
 public:
  // At most `capacity` jobs wait; a poster waits for room beyond that.
  explicit WorkLane(size_t capacity) : capacity_(capacity) {}
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

  // Queues the job; false (dropped) when `end` fires before there is room.
  bool Post(SessionWork::Job job, const base::Signal& end);
  // Runs the jobs as they come until `end` fires, each told of `end`. With `drain`, the jobs
  // still queued then run too (work of the PC's own that needs no connection); otherwise they
  // are dropped.
  void Run(const base::Signal& end, bool drain);

 private:
  const size_t capacity_;
  std::mutex mu_;  // guards jobs_
  std::condition_variable changed_;
  std::deque<SessionWork::Job> jobs_;
};

}  // namespace z7::websocket
