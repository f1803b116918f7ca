/*
 * Checks the waits a Backoff hands out against exact milliseconds by replacing its random source
 * with a constant draw, so each edge of the spread can be reached on purpose. The table cases set
 * up a history of successes and failures and then read one wait. Further tests cover real random
 * draws, waits asked for by a peer and the log text. One test runs WaitOut in a second thread and
 * moves a manual clock by hand, so its long wait costs little real time.
 */
#include "lib/service/backoff.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/manual_time.h"

namespace z7::service {
namespace {

using namespace std::chrono_literals;

// A back-off whose every draw is `draw`.
Backoff FixedDraws(double draw, base::Clock clock = {}) {
  // The lambda copies the draw, because the back-off calls it after this function has returned.
  return Backoff(clock, kFleetSpread, [draw] { return draw; });
}

// Just under 1, the open end of the draws. Waits are cut to whole milliseconds, so the expected
// upper edges end one short: 1000 ms * 1.399992 gives 1399 ms, not 1400.
constexpr double kHighest = 0.99999;

struct WaitCase {
  const char* name;
  int failures;
  // Calls Succeeded before the failures are counted; the wait is then drawn from 0 up to 10 s
  // instead of around a centre.
  bool afterLive;
  double draw;
  std::chrono::milliseconds want;
};

// GoogleTest finds this by overload and prints the case's name in failures instead of its raw
// bytes.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

// The centre is 1 s after one failure, 7 s after three and 10 s at the cap, and a draw d scales it
// by 0.6 + 0.8 * d. Three failures with draw 0 give 7000 * 0.6 = 4200 ms.
const WaitCase kWaitCases[] = {
    {"StartWaitsNone", 0, false, kHighest, 0ms},
    {"AfterALiveSessionAtLeastNone", 0, true, 0, 0ms},
    {"AfterALiveSessionAtMostTheSpread", 0, true, kHighest, 9999ms},
    {"OneFailureAtLeast60PerCent", 1, false, 0, 600ms},
    {"OneFailureAtItsCentre", 1, false, 0.5, 1000ms},
    {"OneFailureAtMost140PerCent", 1, false, kHighest, 1399ms},
    {"ThreeFailuresAtLeast", 3, false, 0, 4200ms},
    {"ThreeFailuresAtMost", 3, false, kHighest, 9799ms},
    {"AtTheCapAtLeast", 9, false, 0, 6000ms},
    {"AtTheCapAtMost", 9, false, kHighest, 13999ms},
};

class BackoffWaitTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(BackoffWaitTest, LiesWithinItsSpread) {
  const WaitCase& c = GetParam();
  Backoff backoff = FixedDraws(c.draw);
  if (c.afterLive) backoff.Succeeded();
  for (int i = 0; i < c.failures; ++i) backoff.Failed();
  EXPECT_EQ(backoff.NextWait(), c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, BackoffWaitTest, ::testing::ValuesIn(kWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Random draws fill the spread: a fleet's agents do not come back in step.
TEST(BackoffTest, RandomDrawsSpreadTheWaitsOverTheirWholeRange) {
  Backoff backoff(base::Clock{}, kFleetSpread, RandomDraws());
  backoff.Failed();
  backoff.Failed();  // centre 3 s
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 2000; ++i) waits.push_back(backoff.NextWait());
  const auto [lowest, highest] = std::minmax_element(waits.begin(), waits.end());
  EXPECT_GE(*lowest, 1800ms);
  EXPECT_LE(*highest, 4200ms);
  // The range is 2400 ms wide, so with even draws a twelfth of them fall below 2000 ms; 2000 draws
  // that all miss it would point to a fault, not to chance.
  EXPECT_LT(*lowest, 2000ms) << "the lower part of the spread is never drawn";
  EXPECT_GT(*highest, 4000ms) << "the upper part of the spread is never drawn";
}

TEST(BackoffTest, WithoutSpreadTheWaitsAreTheCentres) {
  Backoff backoff;
  backoff.Succeeded();
  EXPECT_EQ(backoff.NextWait(), 0ms);
  // The repeated 10 s shows that a failure beyond the cap no longer lengthens the wait.
  for (const auto want : {1s, 3s, 7s, 10s, 10s}) {
    backoff.Failed();
    EXPECT_EQ(backoff.NextWait(), want);
  }
}

// What the cloud asks for is honoured, spread above it only, bounded, and asked for once.
TEST(BackoffTest, APeersAskedWaitIsHonouredOnceAndBounded) {
  Backoff lowest = FixedDraws(0);
  lowest.Failed();
  lowest.PeerAskedToWait(120s);
  EXPECT_EQ(lowest.NextWait(), 120s);
  EXPECT_EQ(lowest.NextWait(), 600ms) << "the ask outlived its wait";

  Backoff highest = FixedDraws(kHighest);
  highest.Failed();
  highest.PeerAskedToWait(120s);
  // The spread only adds to an asked wait: 120000 ms * (1 + 0.4 * 0.99999) is 167999 ms after
  // cutting.
  EXPECT_EQ(highest.NextWait(), 167999ms);
  highest.PeerAskedToWait(24h);
  EXPECT_EQ(highest.NextWait(), kLongestAskedWait);

  // An ask shorter than the back-off does not shorten it.
  Backoff capped = FixedDraws(0);
  for (int i = 0; i < 5; ++i) capped.Failed();
  capped.PeerAskedToWait(1s);
  EXPECT_EQ(capped.NextWait(), 6s);
}

// On a manual clock the drawn wait ends once exactly its length has passed, not before.
TEST(BackoffTest, TheDrawnWaitLastsItsLengthOnTheClock) {
  base::ManualTime time;
  Backoff backoff = FixedDraws(kHighest, base::Clock::Manual(time));
  backoff.Succeeded();
  const base::Signal stop;
  base::Signal ended;
  std::thread waiting([&] {
    EXPECT_FALSE(backoff.WaitOut(stop));
    ended.Fire();
  });
  // The clock may move only once the thread is waiting on it; an earlier advance would not count
  // towards the wait.
  ASSERT_TRUE(time.AwaitWaiters(1, 5s));
  time.Advance(9998ms);
  EXPECT_FALSE(ended.WaitFor(100ms)) << "the wait after a live session ended early";
  time.Advance(1ms);
  EXPECT_TRUE(ended.WaitFor(5s));
  waiting.join();
}

TEST(BackoffTest, WaitsAreLoggedAsSeconds) {
  EXPECT_EQ(FormatWait(0ms), "0s");
  EXPECT_EQ(FormatWait(10s), "10s");
  EXPECT_EQ(FormatWait(1500ms), "1.5s");
  // The milliseconds are padded to three digits before trailing zeros go, so 5 ms reads .005 and
  // not .5.
  EXPECT_EQ(FormatWait(6005ms), "6.005s");
  EXPECT_EQ(FormatWait(612250ms), "612.25s");
  EXPECT_EQ(FormatWait(42ms), "0.042s");
}

}  // namespace
}  // namespace z7::service
