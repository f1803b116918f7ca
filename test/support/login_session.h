// A signed-in session of a local user as the agent sees it: a real process leading a session
// of its own (a child of the test, so the agent's signals reach nothing else), its utmp
// record, and the proc entries under the test's root that give it the user's uid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "test/support/temp_root.h"

namespace z7::testing {

class LoginSession {
 public:
  LoginSession(const TempRoot& root, const std::string& user, uid_t uid);
  // Kills and reaps the leader if it still runs.
  ~LoginSession();
  LoginSession(const LoginSession&) = delete;
  LoginSession& operator=(const LoginSession&) = delete;

  pid_t leader() const { return leader_; }
  // Waits for the leader to end: the signal that ended it, 0 for a normal exit, none when it
  // still runs after the time-out.
  std::optional<int> WaitEnded(std::chrono::milliseconds timeout);

 private:
  pid_t leader_ = -1;
  std::optional<int> ended_;
};

}  // namespace z7::testing
