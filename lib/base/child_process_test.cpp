#include "lib/base/child_process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

namespace z7::base {
namespace {

// A small shell script as the child; the script itself is the program under the test's
// control, the code under test never goes through a shell.
Command Script(std::string script, std::vector<std::string> args = {}) {
  Command command{"/bin/sh", {"sh", "-c", std::move(script), "sh"}};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  return command;
}

TEST(ChildProcessTest, SuccessKeepsExitStatusZero) {
  int status = -2;
  ASSERT_OK(RunChild(Script("exit 0"), {}, &status));
  EXPECT_EQ(status, 0);
}

TEST(ChildProcessTest, InputReachesStdinAndFailureCarriesStatusAndStderr) {
  int status = -2;
  auto run = RunChild(Script("cat >&2; exit 3"), "the input\n", &status);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(status, 3);
  EXPECT_EQ(run.error().message(), "sh -c cat >&2; exit 3 sh failed: exit status 3: the input");
}

TEST(ChildProcessTest, ArgumentsArriveVerbatimWithoutAShell) {
  auto run = RunChild(Script("printf '%s|' \"$@\" >&2; exit 1", {"a; exit 0", "$HOME", "`id`", ""}));
  ASSERT_FALSE(run.has_value());
  EXPECT_NE(run.error().message().find(": a; exit 0|$HOME|`id`||"), std::string::npos) << run.error().message();
}

TEST(ChildProcessTest, KilledChildNamesTheSignal) {
  int status = 0;
  auto run = RunChild(Script("echo dying >&2; kill -TERM $$"), {}, &status);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(status, -1);
  EXPECT_NE(run.error().message().find("killed by signal 15: dying"), std::string::npos) << run.error().message();
}

TEST(ChildProcessTest, MissingProgramNamesThePath) {
  const std::string missing = ::testing::TempDir() + "z7-child-process-test-missing-" + std::to_string(getpid());
  auto run = RunChild({missing, {"tool", "x"}});
  ASSERT_FALSE(run.has_value());
  EXPECT_NE(run.error().message().find("start tool x (" + missing + ")"), std::string::npos) << run.error().message();
  EXPECT_TRUE(run.error().Is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(RunChild({"/bin/true", {}}).has_value());
}

TEST(ChildProcessTest, StderrIsBoundedAndAFloodDoesNotBlockTheChild) {
  // 1 MiB is far beyond a pipe's buffer: the child only finishes if its error output is drained.
  auto run = RunChild(Script("head -c 1048576 /dev/zero | tr '\\0' x >&2; exit 4"));
  ASSERT_FALSE(run.has_value());
  const std::string& text = run.error().message();
  EXPECT_NE(text.find("exit status 4: xxx"), std::string::npos);
  EXPECT_LT(text.size(), kMaxChildStderrBytes + 200);
  EXPECT_GE(text.size(), kMaxChildStderrBytes);
}

TEST(ChildProcessTest, InputTheChildNeverReadsDoesNotRaiseSigpipe) {
  // SIGPIPE keeps its default (fatal) disposition here: the test process would die if the
  // unread input raised it.
  signal(SIGPIPE, SIG_DFL);
  int status = 0;
  auto run = RunChild(Script("exit 5"), std::string(4 * 1024 * 1024, 'i'), &status);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(status, 5);
}

TEST(ChildProcessTest, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  // The parent blocks and ignores what a service typically does; none of it may reach the child.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGUSR1);
  sigset_t old_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  auto old_int = signal(SIGINT, SIG_IGN);
  auto old_term = signal(SIGTERM, SIG_IGN);

  auto report = RunChild(Script("grep -E '^Sig(Blk|Ign)' /proc/self/status >&2; exit 9"));

  signal(SIGPIPE, old_pipe);
  signal(SIGINT, old_int);
  signal(SIGTERM, old_term);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  ASSERT_FALSE(report.has_value());
  const std::string& text = report.error().message();
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  const auto ign_at = text.find("SigIgn:\t");
  ASSERT_NE(ign_at, std::string::npos) << text;
  const unsigned long long ignored = std::stoull(text.substr(ign_at + 8, 16), nullptr, 16);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) {
    EXPECT_EQ(ignored & (1ULL << (sig - 1)), 0u) << "signal " << sig << " ignored in the child: " << text;
  }
}

}  // namespace
}  // namespace z7::base

namespace z7::base {
namespace {

// The first line of a file once it has been written whole (renamed into place), or empty
// after the deadline.
std::string AwaitRecord(const std::string& path, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (FILE* file = std::fopen(path.c_str(), "r")) {
      char line[256] = {};
      const bool read = std::fgets(line, sizeof line, file) != nullptr;
      std::fclose(file);
      if (read) return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST(StartDetachedTest, ProgramRunsInItsOwnSessionUnwaitedWithTheAddedEnvironment) {
  const std::string record = ::testing::TempDir() + "z7-detached-" + std::to_string(getpid());
  // pid, parent pid, session id, the added variable, and whether standard input is empty.
  const Command command = Script(
      "set -- $(cut -d' ' -f4,6 /proc/$$/stat); read -r line; "
      "echo \"$$ $1 $2 $Z7_ADDED ${line:-empty}\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; exec sleep 30",
      {});
  Command with_record = command;
  with_record.argv[3] = record;  // $0 of the script
  ASSERT_OK(StartDetached(with_record, {"Z7_ADDED=yes"}));

  const std::string line = AwaitRecord(record, std::chrono::seconds(30));
  ASSERT_FALSE(line.empty()) << "the program never ran";
  std::remove(record.c_str());
  pid_t pid = 0, parent = 0, session = 0;
  char added[16] = {}, input[16] = {};
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d %15s %15s", &pid, &parent, &session, added, input), 5) << line;
  EXPECT_EQ(kill(pid, 0), 0) << "still running: nobody waited for it to end";
  EXPECT_NE(session, getsid(0)) << "a session of its own";
  EXPECT_NE(parent, getpid()) << "handed to init or a subreaper";
  EXPECT_STREQ(added, "yes");
  EXPECT_STREQ(input, "empty");
  kill(pid, SIGKILL);
}

TEST(StartDetachedTest, ProgramThatCannotBeExecutedFailsWithItsErrno) {
  const std::string missing = ::testing::TempDir() + "z7-detached-missing-" + std::to_string(getpid());
  auto started = StartDetached({missing, {"installer", "-i", "x"}});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "start installer -i x (" + missing + "): No such file or directory");
  EXPECT_TRUE(started.error().Is(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace z7::base
