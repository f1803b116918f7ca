// The brake on password guessing: its delays, its reset, its file across a restart, one
// attempt of a user judged at a time, and a stop that ends every wait.
#include "lib/ipc/handler/sign_in_throttle.h"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/temp_root.h"

namespace z7::ipc::handler {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SignInThrottleTest, DelaysDoubleAfterTheFreeFailuresUpToTheCeiling) {
  const ThrottleSettings settings{.free_failures = 3, .max_delay = 60s};
  // With 3 free failures the fourth costs 1 s and each further one twice as much: the ninth costs
  // 32 s, the tenth would cost 64 s and is cut to 60 s. The entry for 1000 checks that the
  // doubling does not overflow.
  const std::pair<int, int> delays[] = {{0, 0}, {3, 0}, {4, 1}, {5, 2}, {6, 4}, {9, 32}, {10, 60}, {1000, 60}};
  for (const auto& [failures, seconds] : delays) {
    EXPECT_EQ(DelayAfter(failures, settings), std::chrono::seconds(seconds)) << failures;
  }
  EXPECT_EQ(DelayAfter(1, {.free_failures = 0, .max_delay = 60s}), 1s);
}

class SignInThrottleFileTest : public ::testing::Test {
 protected:
  // Fails `times` sign-ins of the user on the throttle.
  static void Fail(SignInThrottle& throttle, const std::string& user, int times, const base::Signal& stop) {
    // The turn is a temporary, given back at the end of the statement; if it were kept, the next
    // Wait() for the same user would block. Wait() must yield a turn here, so call this only
    // before `stop` fires.
    for (int i = 0; i < times; ++i) throttle.Wait(user, stop)->Failed(user);
  }

  z7::testing::TempRoot root_;
  const std::string path_ = root_.Path("signin_failures");
  base::Signal stop_;
  std::vector<std::string> throttled_;
  // A third failure in a row earns the full second, and the 1 s ceiling keeps later ones from
  // costing more. The 500 ms limits in the tests sit halfway between no delay and that second.
  ThrottleSettings settings_{.free_failures = 2, .max_delay = 1s};
};

TEST_F(SignInThrottleFileTest, FailuresInARowDelayTheUserAloneAndSurviveARestart) {
  {
    SignInThrottle throttle(path_, settings_, [&](const std::string& user) { throttled_.push_back(user); });
    Fail(throttle, "u-alice", 3, stop_);  // the first two are free; the third earns a second
    // Three failures but one entry: the callback is not called for the free ones.
    EXPECT_EQ(throttled_, std::vector<std::string>{"u-alice"});
    const auto start = Clock::now();
    EXPECT_TRUE(throttle.Wait("u-bob", stop_).has_value());
    EXPECT_LT(Clock::now() - start, 500ms) << "another user pays nothing";
  }
  SignInThrottle restarted(path_, settings_);
  const auto start = Clock::now();
  auto turn = restarted.Wait("u-alice", stop_);
  ASSERT_TRUE(turn.has_value());
  EXPECT_GE(Clock::now() - start, 500ms) << "the count outlives the process that made it";
  turn->Succeeded();
  turn.reset();
  SignInThrottle after_success(path_, settings_);
  // Had the count stayed at 3, this fourth failure would make the next Wait() take a second.
  Fail(after_success, "u-alice", 1, stop_);
  const auto again = Clock::now();
  EXPECT_TRUE(after_success.Wait("u-alice", stop_).has_value());
  EXPECT_LT(Clock::now() - again, 500ms) << "a correct password clears the count: one failure is free again";
}

TEST_F(SignInThrottleFileTest, OneAttemptOfAUserIsJudgedAtATimeAndAStopEndsTheWait) {
  SignInThrottle throttle(path_, settings_);
  auto first = throttle.Wait("u-alice", stop_);
  ASSERT_TRUE(first.has_value());
  // The user has no failures, so only the turn held by `first` can keep this attempt waiting.
  auto second = std::async(std::launch::async, [&] { return throttle.Wait("u-alice", stop_).has_value(); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "a parallel guess waits for the first verdict";
  // Dropping the turn without a verdict is enough to let the next attempt in.
  first.reset();
  EXPECT_TRUE(second.get());

  Fail(throttle, "u-carol", 3, stop_);  // the next attempt waits a second
  auto stopped = std::async(std::launch::async, [&] { return throttle.Wait("u-carol", stop_).has_value(); });
  std::this_thread::sleep_for(100ms);
  // Fired about 100 ms into a one-second delay, so Wait() has to return early and without a turn.
  stop_.Fire();
  EXPECT_FALSE(stopped.get());
}

TEST_F(SignInThrottleFileTest, AnUnreadableFileStartsFromNoFailures) {
  root_.Write("signin_failures", "not json");
  SignInThrottle throttle(path_, settings_);
  const auto start = Clock::now();
  EXPECT_TRUE(throttle.Wait("u-alice", stop_).has_value());
  EXPECT_LT(Clock::now() - start, 500ms);
}

}  // namespace
}  // namespace z7::ipc::handler
