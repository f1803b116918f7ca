// The brake on password guessing: its delays, its reset, its file across a restart, parallel
// guesses judged one after the other, attempts before the delay answered without a verdict, a
// clock set back, and a file of any content.
#include "lib/ipc/handler/sign_in_throttle.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/temp_root.h"

namespace z7::ipc::handler {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using Verdict = SignInThrottle::Verdict;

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
  // A throttle on the fixture's file and manual wall clock.
  SignInThrottle Throttle() {
    return SignInThrottle(
        path_, settings_, [this](const std::string& user) { throttled_.push_back(user); },
        [this] { return system_clock::time_point(std::chrono::milliseconds(now_ms_.load())); });
  }
  void Advance(std::chrono::milliseconds by) { now_ms_ += by.count(); }
  // Fails `times` sign-ins of the user, each once its delay has passed.
  void Fail(SignInThrottle& throttle, const std::string& user, int times) {
    for (int i = 0; i < times; ++i) {
      Advance(throttle.TimeLeft(user));
      ASSERT_EQ(throttle.Judge(user, user, false).verdict, Verdict::kRefused) << i;
    }
  }

  z7::testing::TempRoot root_;
  const std::string path_ = root_.Path("signin_failures");
  std::vector<std::string> throttled_;
  ThrottleSettings settings_{.free_failures = 2, .max_delay = 4s};
  std::atomic<std::int64_t> now_ms_{1'800'000'000'000};
};

TEST_F(SignInThrottleFileTest, AnAttemptBeforeTheDelayIsAnsweredWithTheTimeLeftAndNotCounted) {
  {
    SignInThrottle throttle = Throttle();
    Fail(throttle, "u-alice", 3);  // the first two are free; the third earns a second
    EXPECT_EQ(throttled_, std::vector<std::string>{"u-alice"});
    EXPECT_EQ(throttle.TimeLeft("u-bob"), 0ms) << "another user pays nothing";
    Advance(400ms);
    EXPECT_EQ(throttle.TimeLeft("u-alice"), 600ms);
    for (bool right : {false, true}) {
      const auto judged = throttle.Judge("u-alice", "alice", right);
      EXPECT_EQ(judged.verdict, Verdict::kThrottled) << right;
      EXPECT_EQ(judged.time_left, 600ms) << "a throttled attempt was counted";
    }
  }
  SignInThrottle restarted = Throttle();
  EXPECT_EQ(restarted.TimeLeft("u-alice"), 600ms) << "the count outlives the process that made it";
  Advance(600ms);
  // The right password is judged as soon as the delay has passed, and clears the count.
  EXPECT_EQ(restarted.Judge("u-alice", "alice", true).verdict, Verdict::kAccepted);
  Fail(restarted, "u-alice", 2);
  EXPECT_EQ(restarted.TimeLeft("u-alice"), 0ms) << "after a correct password the free failures are free again";
}

TEST_F(SignInThrottleFileTest, ParallelGuessesAreJudgedOneAfterTheOther) {
  SignInThrottle throttle = Throttle();
  std::vector<std::future<Verdict>> guesses;
  for (int i = 0; i < 8; ++i) {
    guesses.push_back(
        std::async(std::launch::async, [&] { return throttle.Judge("u-carol", "carol", false).verdict; }));
  }
  int refused = 0;
  for (auto& guess : guesses) refused += guess.get() == Verdict::kRefused ? 1 : 0;
  EXPECT_EQ(refused, 3) << "two free failures and the one that earned the first delay";
}

// The delay runs from the last failure as the clock now tells it: a clock set back, or a file
// dated in the future, never holds a user longer than its delay.
TEST_F(SignInThrottleFileTest, AClockSetBackHoldsAUserNoLongerThanItsDelay) {
  {
    SignInThrottle throttle = Throttle();
    Fail(throttle, "u-dave", 5);  // a delay of 4 s
    Advance(-std::chrono::milliseconds(std::chrono::hours(24 * 365)));
    EXPECT_EQ(throttle.TimeLeft("u-dave"), 4s);
    Advance(4s);
    EXPECT_EQ(throttle.Judge("u-dave", "dave", true).verdict, Verdict::kAccepted);
  }
  root_.Write("signin_failures", R"({"u-erin": {"failures": 9, "last_failure": 4102444800000}})");  // 2100
  SignInThrottle throttle = Throttle();
  EXPECT_EQ(throttle.TimeLeft("u-erin"), 4s);
  Advance(4s);
  EXPECT_EQ(throttle.TimeLeft("u-erin"), 0ms);
}

// Whatever the file holds, it is read: an entry that is not a record is left out, the rest kept.
TEST_F(SignInThrottleFileTest, AFileOfAnyContentIsReadAndItsBadEntriesLeftOut) {
  const FailureRecords read = ParseFailureRecords(R"({
      "u-1004": 5,
      "u-kept": {"failures": 3, "last_failure": 1800000000000},
      "u-text": {"failures": "3", "last_failure": 1},
      "u-negative": {"failures": -1, "last_failure": 1},
      "u-huge": {"failures": 99999999999, "last_failure": 1},
      "u-past-int64": {"failures": 1, "last_failure": 18446744073709551615},
      "u-float": {"failures": 1.5, "last_failure": 1},
      "u-list": [1, 2],
      "u-missing": {"failures": 1}})");
  EXPECT_TRUE(read.readable);
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records.at("u-kept").failures, 3);
  EXPECT_THAT(read.dropped, ::testing::UnorderedElementsAre("u-1004", "u-text", "u-negative", "u-huge", "u-past-int64",
                                                            "u-float", "u-list", "u-missing"));
  for (const char* text : {"not json", "[1]", "", "null"}) EXPECT_FALSE(ParseFailureRecords(text).readable) << text;

  root_.Write("signin_failures", R"({"u-1004": 5, "u-kept": {"failures": 3, "last_failure": 1800000000000}})");
  SignInThrottle throttle = Throttle();
  EXPECT_EQ(throttle.TimeLeft("u-kept"), 1s) << "the good entry was not kept";
  EXPECT_EQ(throttle.TimeLeft("u-1004"), 0ms);
}

}  // namespace
}  // namespace z7::ipc::handler
