/*
 * Forks a leader that does nothing but pause, then describes it under the test root with proc
 * entries and a utmp record, all tied together by its pid. WaitEnded polls for its end and stores
 * the outcome in ended_, which also tells the destructor that the process has already been reaped.
 */
#include "test/support/login_session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace z7::testing {

LoginSession::LoginSession(const TempRoot& root, const std::string& user, uid_t uid) {
  leader_ = ::fork();
  if (leader_ < 0) throw std::runtime_error("fork failed");
  if (leader_ == 0) {
    // Only async-signal-safe calls here: the test process has threads.
    ::setsid();
    // The child inherits the test's signal mask and SIGHUP handling. Both are reset, so that a
    // signal blocked there, or an ignored SIGHUP, still ends the leader.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGHUP, SIG_DFL);
    for (;;) ::pause();
  }
  // "<pid> (<name>) <state> <ppid> <pgrp> <session> ...": it leads its own session.
  root.Write(fmt::format("proc/{}/stat", leader_), fmt::format("{0} (bash) S 1 {0} {0} 0 -1 4194560\n", leader_));
  root.Write(fmt::format("proc/{}/status", leader_), fmt::format("Name:\tbash\nUid:\t{0}\t{0}\t{0}\t{0}\n", uid));

  utmpx record{};
  record.ut_type = USER_PROCESS;
  record.ut_pid = leader_;
  // A name that fills the field has no terminating null, as utmp permits; a shorter one is padded
  // with nulls.
  std::strncpy(record.ut_user, user.c_str(), sizeof record.ut_user);
  std::strncpy(record.ut_line, "pts/9", sizeof record.ut_line);
  std::filesystem::create_directories(root.Path("run"));
  // Appends, so several sessions under one root each keep their record.
  std::ofstream utmp(root.Path("run/utmp"), std::ios::binary | std::ios::app);
  utmp.write(reinterpret_cast<const char*>(&record), sizeof record);
  if (!utmp) throw std::runtime_error("cannot write run/utmp");
}

LoginSession::~LoginSession() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (ended_) return;
  ::kill(leader_, SIGKILL);
  ::waitpid(leader_, nullptr, 0);
}

std::optional<int> LoginSession::WaitEnded(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    int status = 0;
    // Tried before the deadline is looked at, so even a zero time-out checks once.
    const pid_t reaped = ::waitpid(leader_, &status, WNOHANG);
    if (reaped == leader_) {
      // A leader killed by SIGTERM gives 15; one that exits gives 0 whatever its exit code.
      ended_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return ended_;
}

}  // namespace z7::testing
