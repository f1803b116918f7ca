#include "lib/base/clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/manual_time.h"

namespace z7::base {
namespace {

using namespace std::chrono_literals;

// One wait of a manual clock on a thread of its own; `ended` fires once it has returned. A wait
// still going at the end (a failed case) is ended by moving time far on.
class WaitOnThread {
 public:
  WaitOnThread(ManualTime& time, const Signal& signal, std::chrono::milliseconds period)
      : time_(time), thread_([this, &signal, period] {
          fired_ = Clock::Manual(time_).WaitFor(signal, period);
          ended.Fire();
        }) {}
  ~WaitOnThread() {
    if (!ended.Fired()) time_.Advance(24h);
    thread_.join();
  }
  bool fired() const { return fired_; }

  Signal ended;

 private:
  ManualTime& time_;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

TEST(ManualClock, AWaitEndsOnlyOnceTimeHasMovedOnByItsPeriod) {
  ManualTime time;
  const Signal never;
  WaitOnThread wait(time, never, 60s);
  ASSERT_TRUE(time.AwaitWaiters(1, 5s));
  time.Advance(59s);
  EXPECT_FALSE(wait.ended.WaitFor(100ms)) << "the wait ended a second before its period";
  time.Advance(1s);
  ASSERT_TRUE(wait.ended.WaitFor(5s));
  EXPECT_FALSE(wait.fired());
  EXPECT_EQ(time.Elapsed(), 60s);
}

TEST(ManualClock, ItsSignalEndsAWaitWithNoTimePassing) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "fired before the wait" : "fired during the wait");
    ManualTime time;
    Signal stop;
    if (before) stop.Fire();
    WaitOnThread wait(time, stop, 60s);
    if (!before) {
      ASSERT_TRUE(time.AwaitWaiters(1, 5s));
      stop.Fire();
    }
    ASSERT_TRUE(wait.ended.WaitFor(5s));
    EXPECT_TRUE(wait.fired());
    EXPECT_EQ(time.Elapsed(), 0ms);
  }
}

// A part that polls (wait, look, wait again) is driven one poll per step: a wait that a step
// ended is no longer counted as in progress once Advance has returned.
TEST(ManualClock, EachStepEndsOnePollOfAPollingThread) {
  constexpr int kPolls = 100;
  ManualTime time;
  const Signal never;
  Signal finished;
  std::thread poller([&] {
    for (int i = 0; i < kPolls; ++i) Clock::Manual(time).WaitFor(never, 100ms);
    finished.Fire();
  });
  for (int step = 0; step < kPolls; ++step) {
    if (!time.AwaitWaiters(1, 5s)) {
      ADD_FAILURE() << "no poll in progress at step " << step;
      break;
    }
    time.Advance(100ms);
  }
  EXPECT_TRUE(finished.WaitFor(5s)) << "steps were spent on polls that had already ended";
  while (!finished.Fired()) {  // a failed case: end the polls left
    time.AwaitWaiters(1, 1s);
    time.Advance(24h);
  }
  poller.join();
  EXPECT_EQ(time.Elapsed(), kPolls * 100ms);
}

TEST(ManualClock, AwaitWaitersGivesUpAfterItsTimeout) {
  ManualTime time;
  EXPECT_FALSE(time.AwaitWaiters(1, 50ms));
}

TEST(FasterClock, AWaitLastsItsPeriodDividedByTheSpeed) {
  const Clock clock = Clock::Faster(100);
  const Signal never;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock.WaitFor(never, 2000ms));
  const auto lasted = std::chrono::steady_clock::now() - start;
  EXPECT_GE(lasted, 20ms);
  EXPECT_LT(lasted, 2000ms) << "the wait ran on real time";
}

}  // namespace
}  // namespace z7::base
