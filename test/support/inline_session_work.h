// Test support: the session's lanes run each job at once, on the poster's thread, with a
// session that does not end (or hold the jobs until RunHeld); the lanes that were used are
// recorded.
#pragma once

#include <vector>

#include "lib/base/signal.h"
#include "lib/websocket/message_handler.h"

namespace z7::testing {

class InlineSessionWork : public websocket::SessionWork {
 public:
  bool Post(websocket::Lane lane, Job job) override {
    lanes.push_back(lane);
    if (hold) {
      held.push_back(std::move(job));
    } else {
      job(session_end);
    }
    return true;
  }
  // Runs the held jobs in the order they came.
  void RunHeld() {
    for (Job& job : held) job(session_end);
    held.clear();
  }

  base::Signal session_end;
  std::vector<websocket::Lane> lanes;
  bool hold = false;
  std::vector<Job> held;
};

}  // namespace z7::testing
