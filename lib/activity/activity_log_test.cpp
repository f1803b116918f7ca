/*
 * Checks how activities are recorded, how an upgrade is noticed and how the pending flag behaves.
 * The fixture puts a real ActivityLog on an in-memory store and a fixed clock, and points the
 * logger at a file under a temporary root, so a test can compare rows, sentences and log lines.
 * The flag's tests need no fixture and use threads with short sleeps to bring about the
 * interleavings.
 */
#include "lib/activity/activity_log.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "lib/activity/upgrade.h"
#include "lib/logger/logger.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::activity {
namespace {

using namespace std::chrono;

// 2024-01-02 03:04:05 UTC, which is 04:04:05 at the offset of one hour.
const db::ZonedTime kNow{sys_time<nanoseconds>(seconds(1704164645)), hours(1)};
// A version the agent is upgraded to.
const std::string kUpgradedTo = "2.0.0-00512";

// A store that fails every call while `broken` is set.
class BreakableStore : public ActivityStore {
 public:
  base::Result<void> Insert(std::span<const db::ActivityCtx> activities) override {
    if (broken) return base::Unexpected(base::Error("disk I/O error"));
    rows.insert(rows.end(), activities.begin(), activities.end());
    return {};
  }
  base::Result<std::vector<db::ActivityCtx>> List(size_t) override { return rows; }
  base::Result<void> Delete(std::span<const std::uint64_t>) override { return {}; }
  bool broken = false;
  std::vector<db::ActivityCtx> rows;
};

class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDataFolder();
    logger::ResetLogPathAndLogLevel(root_.DataPath("log/service.log"), root_.DataPath("component.debug"));
  }
  std::string ServiceLog() const { return testing::ReadFile(root_.DataPath("log/service.log")); }
  std::vector<std::string> Rendered() {
    std::vector<std::string> texts;
    // value() throws when an activity cannot be rendered, so such a row fails the test instead of
    // dropping out of the list.
    for (const db::ActivityCtx& a : store_.rows) texts.push_back(ToMessage(a).value().Event);
    return texts;
  }

  testing::TempRoot root_;
  BreakableStore store_;
  PendingActivities pending_;
  // Declared after store_ and pending_, to which it keeps references.
  ActivityLog log_{store_, pending_, "PC-7", [] { return kNow; }};
};

TEST_F(ActivityLogTest, TheAgentsOwnEventsAreInfoBySystemNamingTheHost) {
  log_.AddUserEnabled("alice");
  log_.AddUserDisabled("alice");
  log_.AddUserRenamed("bob", "robert");
  log_.AddUserPrivilegeChanged("carol", "Administrator", "sudo");
  log_.AddUserSignedOut("dave");
  log_.AddAgentApproved();
  log_.AddAgentUpgraded(kUpgradedTo);
  ASSERT_EQ(store_.rows.size(), 7u);
  for (const db::ActivityCtx& a : store_.rows) {
    EXPECT_EQ(a.Level, kInfo);
    EXPECT_EQ(a.Actor, "system");
    EXPECT_EQ(a.LogTime, kNow);
  }
  EXPECT_EQ(Rendered(), (std::vector<std::string>{
                            "alice has been taken over by Z7 Identity successfully.",
                            "alice has been disabled on PC-7 successfully.",
                            "bob has been renamed to robert on PC-7.",
                            "carol's privilege has been changed from admin to admin (password required sudo) on "
                            "PC-7 successfully.",
                            "dave has been forced to sign out on PC-7.",
                            "PC-7 has been taken over by Z7 Identity successfully.",
                            "Agent on PC-7 has been upgraded to 2.0.0-00512 successfully.",
                        }));
  EXPECT_TRUE(pending_.Get());
}

// Setting the flag without a row does little harm: the uploader's next listing comes back empty
// and clears it.
TEST_F(ActivityLogTest, AFailedInsertIsLoggedAndStillMarksActivitiesPending) {
  store_.broken = true;
  log_.AddToCache(kWarning, kNow, "someone", "user_login_failed", {"alice", "PC-7"});
  EXPECT_TRUE(store_.rows.empty());
  EXPECT_TRUE(pending_.Get());
  EXPECT_NE(ServiceLog().find("level=error msg=\"InsertActivityCache: disk I/O error\""), std::string::npos)
      << ServiceLog();
}

// Goes from a first installation over repeated calls to a real upgrade: the rows number 1, then
// still 1, then 2.
TEST_F(ActivityLogTest, AnUpgradeIsRecordedOncePerNewVersion) {
  utils::ConfigManager config{testing::DataFolderOf(root_)};
  UpdateIfAgentUpgraded(config, log_, kUpgradedTo);  // first installation: nothing stored yet
  EXPECT_EQ(testing::ReadFile(root_.DataPath("agent_version")), kUpgradedTo);
  UpdateIfAgentUpgraded(config, log_, kUpgradedTo);
  ASSERT_EQ(store_.rows.size(), 1u);

  utils::ConfigManager restarted{testing::DataFolderOf(root_)};  // a later start of the same version
  UpdateIfAgentUpgraded(restarted, log_, kUpgradedTo);
  EXPECT_EQ(store_.rows.size(), 1u);

  // An older version on disk gives the state just before an upgrade; a new ConfigManager is built
  // after the write, as at a service start.
  root_.WriteData("agent_version", "2.0.0-00500");
  utils::ConfigManager upgraded{testing::DataFolderOf(root_)};
  UpdateIfAgentUpgraded(upgraded, log_, kUpgradedTo);
  ASSERT_EQ(store_.rows.size(), 2u);
  EXPECT_EQ(Rendered()[1], "Agent on PC-7 has been upgraded to 2.0.0-00512 successfully.");
}

TEST_F(ActivityLogTest, AnUpgradeThatCannotBeStoredIsNotRecorded) {
  // A directory with a child now stands at the path of the version file, so it cannot be opened
  // for writing and SetConfig fails.
  std::filesystem::create_directories(root_.DataPath("agent_version/blocked"));
  utils::ConfigManager config{testing::DataFolderOf(root_)};
  UpdateIfAgentUpgraded(config, log_, kUpgradedTo);
  EXPECT_TRUE(store_.rows.empty());
  EXPECT_NE(ServiceLog().find("level=error msg=\"utils.SetConfig Failed to open file '"), std::string::npos)
      << ServiceLog();
}

// A failed operation returns its error and leaves the flag as it was, here true; a successful one
// overwrites it, here with false.
TEST(PendingActivitiesTest, FetchTakesTheAnswerOnlyWhenTheOperationSucceeded) {
  PendingActivities pending;
  pending.Set(true);
  // EXPECT_FALSE looks at whether the result holds a value, not at the bool inside.
  EXPECT_FALSE(pending.Fetch([]() -> base::Result<bool> { return base::Unexpected(base::Error("locked")); }));
  EXPECT_TRUE(pending.Get());
  EXPECT_EQ(pending.Fetch([] { return base::Result<bool>(false); }), false);
  EXPECT_FALSE(pending.Get());
}

TEST(PendingActivitiesTest, WaitEndsWhenTheFlagIsSetOrTheSignalFires) {
  PendingActivities pending;
  base::Signal session;
  // The sleep gives Wait time to block first; if it has not, Wait returns on its first check and
  // the test still passes.
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    pending.Set(true);
  });
  EXPECT_TRUE(pending.Wait(session));
  setter.join();

  pending.Set(false);
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    session.Fire();
  });
  EXPECT_FALSE(pending.Wait(session));
  canceller.join();
}

// Fetch holds the lock while the listing runs, so Set waits and lands after the false is stored.
// Without the lock the false could overwrite the true, and the added row would wait unseen.
TEST(PendingActivitiesTest, AnAdditionDuringAListingIsNotLost) {
  PendingActivities pending;
  std::thread adder;
  const auto fetched = pending.Fetch([&]() -> base::Result<bool> {
    adder = std::thread([&] { pending.Set(true); });  // blocks on the flag's lock until the listing is done
    std::this_thread::sleep_for(20ms);
    return false;  // the listing saw an empty cache
  });
  adder.join();
  EXPECT_EQ(fetched, false);
  EXPECT_TRUE(pending.Get());
}

}  // namespace
}  // namespace z7::activity
