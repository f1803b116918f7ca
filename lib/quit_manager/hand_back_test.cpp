// The record of a hand-back: what a stop or a crash at each step leaves, and what the next
// start then runs.
#include "lib/quit_manager/hand_back.h"

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/quit_manager/log.h"
#include "test/support/temp_root.h"

namespace z7::quit_manager {
namespace {

class HandBackTest : public ::testing::Test {
 protected:
  HandBackTest() { root_.MakeDataFolder(); }

  // The name is noted before the outcome is returned, so a step that fails counts as run too.
  base::Result<void> Step(const char* name, const base::Result<void>& outcome) {
    ran_.push_back(name);
    return outcome;
  }
  bool Recorded() const { return std::filesystem::exists(record_); }
  std::string Record() const { return testing::ReadFile(record_); }

  testing::TempRoot root_;
  // Needs root_ and is needed by hand_back_, so these members must stay declared in this order.
  std::string record_ = root_.DataPath(kHandBackFile);
  std::vector<std::string> ran_;
  // The lambdas read both outcomes at each call, so a test can change them after hand_back_ is
  // built. The default is success.
  base::Result<void> quit_outcome_;
  base::Result<void> wipe_outcome_;
  HandBack hand_back_{record_, [this] { return Step("quit", quit_outcome_); },
                      [this] { return Step("wipe", wipe_outcome_); }};
};

TEST_F(HandBackTest, AStartRunsOnlyWhatAStopOrACrashLeftDue) {
  struct Case {
    std::string_view moment;
    std::optional<std::string> record;  // as the interruption left it; none: no file
    std::vector<std::string> runs;
  };
  // An empty file holds no JSON object, so both steps are due. In {"quit":"yes"} quit is no
  // boolean and wipe is absent, and read() takes either as due.
  const Case cases[] = {
      {"before anything was recorded, or after all was done", std::nullopt, {}},
      {"after the record, before or during the hand-back", R"({"quit":true,"wipe":true})", {"quit", "wipe"}},
      {"after the hand-back, before or during the wipe", R"({"quit":false,"wipe":true})", {"wipe"}},
      {"while the record was being written", "", {"quit", "wipe"}},
      {"with a record of an unknown shape", R"({"quit":"yes"})", {"quit", "wipe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    ran_.clear();
    std::filesystem::remove(record_);
    if (c.record) root_.WriteData(kHandBackFile, *c.record);
    EXPECT_TRUE(hand_back_.Finish());
    EXPECT_EQ(ran_, c.runs);
    EXPECT_FALSE(Recorded());
    // With the record gone, read() finds nothing due and Finish returns before it calls a step.
    EXPECT_TRUE(hand_back_.Finish());  // nothing twice
    EXPECT_EQ(ran_, c.runs);
  }
}

TEST_F(HandBackTest, EachStepIsRecordedAsItCompletesAndAFailedOneStaysDue) {
  ASSERT_OK(hand_back_.Begin());
  EXPECT_EQ(Record(), R"({"quit":true,"wipe":true})");
  quit_outcome_ = base::Unexpected(base::Error("service aborted"));
  EXPECT_FALSE(hand_back_.Quit().has_value());
  EXPECT_EQ(Record(), R"({"quit":true,"wipe":true})");
  // The wipe does not depend on the failed quit: only its own flag turns false.
  EXPECT_OK(hand_back_.Wipe());
  EXPECT_EQ(Record(), R"({"quit":true,"wipe":false})");

  quit_outcome_ = {};
  ran_.clear();
  // HandBack keeps no copy of the record in memory, so the same object behaves here as one made by
  // the next start.
  EXPECT_TRUE(hand_back_.Finish());
  EXPECT_EQ(ran_, (std::vector<std::string>{"quit"}));
  EXPECT_FALSE(Recorded());
}

TEST_F(HandBackTest, WithoutARecordAStepSimplyRuns) {
  // A restriction hands the PC back without wiping and without a record.
  EXPECT_OK(hand_back_.Quit());
  // With nothing recorded, run() returns right after the action and writes nothing, so the second
  // call has no trace of the first.
  EXPECT_OK(hand_back_.Quit());
  EXPECT_EQ(ran_, (std::vector<std::string>{"quit", "quit"}));
  EXPECT_FALSE(Recorded());
}

TEST_F(HandBackTest, AFailingFinishReportsWhatIsLeft) {
  ASSERT_OK(hand_back_.Begin());
  wipe_outcome_ = base::Unexpected(base::Error("file lock is locked"));
  EXPECT_FALSE(hand_back_.Finish());
  // The quit was recorded before the wipe ran, so the wipe's failure leaves only the wipe due.
  EXPECT_EQ(Record(), R"({"quit":false,"wipe":true})");
}

}  // namespace
}  // namespace z7::quit_manager
