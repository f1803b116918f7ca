#include "lib/logger/error_report.h"

#include <gtest/gtest.h>

namespace z7::logger {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(ErrorReportLatchTest, ReportIsDueTenSecondsAfterAnErrorAndAtMostDaily) {
  const Clock::time_point noon = Clock::from_time_t(1704196800);
  Clock::time_point now = noon;
  ErrorReportLatch latch([&] { return now; });

  EXPECT_FALSE(latch.NeedReport());  // no error yet
  latch.NotifyErrorFired();
  now = noon + 9999ms;
  latch.NotifyErrorFired();  // a later error does not move the first one
  EXPECT_FALSE(latch.NeedReport());
  now = noon + 10s;
  EXPECT_TRUE(latch.NeedReport());

  latch.SetLastErrorSent(now);
  EXPECT_FALSE(latch.HasUnreportedError());
  EXPECT_FALSE(latch.NeedReport());
  now = noon + 20s;
  latch.NotifyErrorFired();
  now = noon + 10s + 24h - 1s;
  EXPECT_FALSE(latch.NeedReport());  // the last report is less than a day old
  now = noon + 10s + 24h;
  EXPECT_TRUE(latch.NeedReport());
}

TEST(ErrorReportLatchTest, HookArmsOnlyForErrorsAndWorse) {
  struct Case {
    Level level;
    bool arms;
  };
  for (const Case c :
       {Case{Level::kTrace, false}, Case{Level::kDebug, false}, Case{Level::kInfo, false}, Case{Level::kWarning, false},
        Case{Level::kError, true}, Case{Level::kFatal, true}, Case{Level::kPanic, true}}) {
    SetLastErrorSent(Clock::now());  // clears the process-wide latch
    ErrorReportHook(c.level);
    EXPECT_EQ(ErrorReports().HasUnreportedError(), c.arms) << LevelWord(c.level);
  }
}

}  // namespace
}  // namespace z7::logger
