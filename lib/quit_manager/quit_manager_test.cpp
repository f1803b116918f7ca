// Hand-back scenarios against account files of a temporary system root.
#include "lib/quit_manager/quit_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/result_assertions.h"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/quit_manager/log.h"
#include "test/support/account_root.h"
#include "lib/user/sync_critical.h"
#include "lib/user/platform/user_platform.h"
#include "lib/utils/system_lock.h"

namespace z7::quit_manager {
namespace {

using testing::AccountRoot;
using ::testing::HasSubstr;
using ::testing::Not;

// Collects the log in one string. Lines are appended with no separator of its own, so the tests
// look for substrings.
class CapturedLog : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Administrators are the members of sudo: root (disabled), carol (disabled), the service
// account (enabled); bob is an enabled user who is no administrator.
class QuitManagerTest : public ::testing::Test {
 protected:
  // Each test installs a fresh capture, so its assertions do not find lines logged by an earlier
  // test.
  QuitManagerTest() {
    accounts_.root().MakeDataFolder();
    Log().SetSink(log_);
  }

  // A password hash that starts with "!" is locked, which makes carol a disabled account. The
  // service account is then the only enabled member of sudo, so by default a hand-back goes ahead.
  AccountRoot accounts_{
      {{"bob", 1000, "$6$b$b", ""}, {"carol", 1001, "!$6$c$c", ""}, {"Velmz7iaaccount", 1002, "$6$v$v", ""}},
      {{"sudo", 27, {"root", "carol", "Velmz7iaaccount"}}, {"users", 100, {"bob"}}}};
  base::Result<void> Track() { return quit_manager::Track(users_, tracking_file_); }
  base::Result<void> DoQuit() { return quit_manager::DoQuit(users_, sync_section_, abort_, tracking_file_); }

  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
  // Works on the temporary root's account files, so accounts_ must be declared, and thus built,
  // first.
  user::platform::UserPlatform users_{accounts_.system()};
  std::string tracking_file_ = accounts_.root().DataPath("quit_manager");
  // The account-sync section with its lock file in this root's data folder.
  utils::SystemLock sync_section_{accounts_.root().DataPath(user::kSyncCriticalLockFile)};
  base::Signal abort_;  // the service's stop
};

TEST_F(QuitManagerTest, TrackRecordsRootOnce) {
  ASSERT_TRUE(users_.SetEnabled("root", false));
  ASSERT_TRUE(Track());
  const std::string recorded = z7::testing::ReadFile(tracking_file_);
  EXPECT_EQ(nlohmann::json::parse(recorded), nlohmann::json::parse(R"({"user_map":{"root":{"enabled":false}}})"));

  // Root now differs from the record. The second Track must return at the existing file and leave
  // the first state, false, in place.
  ASSERT_TRUE(users_.SetEnabled("root", true));
  ASSERT_TRUE(Track());
  EXPECT_EQ(z7::testing::ReadFile(tracking_file_), recorded);
}

TEST_F(QuitManagerTest, TrackWithoutRootWritesAnEmptyMap) {
  // Replaces the account file with one that lacks root, so IsExists answers false and nothing
  // enters the map.
  accounts_.root().Write("etc/passwd", "bob:x:1000:1000::/home/bob:/bin/sh\n");
  ASSERT_TRUE(Track());
  EXPECT_EQ(nlohmann::json::parse(z7::testing::ReadFile(tracking_file_)), nlohmann::json::parse(R"({"user_map":{}})"));
  EXPECT_THAT(log_->text(), HasSubstr("quit_manager track for root not exists"));
}

TEST_F(QuitManagerTest, QuitEnablesAdminsAndRestoresTrackedRoot) {
  // Root is tracked as disabled. The hand-back enables carol and root, then recoverTracked sets
  // root back to false, while carol, who is not tracked, stays enabled.
  ASSERT_TRUE(users_.SetEnabled("root", false));
  ASSERT_TRUE(Track());
  DoQuit();
  EXPECT_TRUE(users_.GetEnabled("carol").value());
  EXPECT_FALSE(users_.GetEnabled("root").value());  // enabled on the way, disabled again as tracked
  EXPECT_TRUE(users_.GetEnabled("Velmz7iaaccount").value());
  const std::string log = log_->text();
  EXPECT_THAT(log, HasSubstr("DoQuit: There's no enabled admin, do quit"));
  EXPECT_THAT(log, HasSubstr("enableAdmins: re-enable carol"));
  EXPECT_THAT(log, HasSubstr("enableAdmins: re-enable root"));
  EXPECT_THAT(log, HasSubstr("DoQuitRecover for root, {false}"));
}

// The accounts stay as they are; only the sudo rules the agent gave go with the hand-back.
TEST_F(QuitManagerTest, QuitWithAnotherEnabledAdminChangesNothingButTakesTheAgentsSudoRules) {
  if (!std::filesystem::exists("/usr/sbin/visudo")) GTEST_SKIP() << "sudo's visudo is not installed";
  // Makes bob an enabled administrator, which is what stops the hand-back before it changes
  // accounts.
  ASSERT_TRUE(users_.SetPrivilege("bob", "administrator"));
  const std::string drop_in = accounts_.root().Path(std::string(user::platform::kSudoersDropIn));
  ASSERT_TRUE(std::filesystem::exists(drop_in));
  // Taken after bob's grant, so it shows only what the hand-back does. The drop-in is checked
  // separately, because it is expected to go while the snapshot stays equal.
  const std::string before = accounts_.Snapshot();
  DoQuit();
  EXPECT_EQ(accounts_.Snapshot(), before);
  EXPECT_THAT(log_->text(), HasSubstr("DoQuit: There's an enabled admin (bob), skip"));
  EXPECT_FALSE(std::filesystem::exists(drop_in)) << "the hand-back left the agent's sudo rules";
}

TEST_F(QuitManagerTest, AnEnabledAdministratorOfAnyAdministratorGroupCounts) {
  // Here bob belongs to wheel and not to sudo, so the skip shows that membership is not judged by
  // sudo alone.
  accounts_.root().Write("etc/group",
                         "root:x:0:\nsudo:x:27:root,carol,Velmz7iaaccount\nwheel:x:10:bob\nusers:x:100:\n");
  const std::string before = accounts_.Snapshot();
  DoQuit();
  EXPECT_EQ(accounts_.Snapshot(), before);
  EXPECT_THAT(log_->text(), HasSubstr("DoQuit: There's an enabled admin (bob), skip"));
}

TEST_F(QuitManagerTest, QuitWithoutTrackingFileStillEnablesAdmins) {
  ASSERT_TRUE(users_.SetEnabled("root", false));
  // Track was not called, so recoverTracked cannot read its file and returns. That does not fail
  // the run, and root stays enabled because no saved state disables it again.
  EXPECT_OK(DoQuit());
  EXPECT_TRUE(users_.GetEnabled("carol").value());
  EXPECT_TRUE(users_.GetEnabled("root").value());
  EXPECT_THAT(log_->text(), HasSubstr("recoverTracked: ReadFileToStruct failed, open " + tracking_file_));
}

TEST_F(QuitManagerTest, QuitAfterTheServiceStopsChangesNothing) {
  ASSERT_TRUE(users_.SetEnabled("root", false));
  const std::string before = accounts_.Snapshot();
  // Fired before the call, so DoQuit gives up at the section and never reaches the cleanup or the
  // administrators.
  abort_.Fire();
  const auto quit = DoQuit();
  EXPECT_FALSE(quit.has_value());
  EXPECT_EQ(accounts_.Snapshot(), before);
  EXPECT_THAT(log_->text(), HasSubstr("lock user.SyncCritical, service aborted"));
}

TEST_F(QuitManagerTest, QuitGivesUpWhileAnotherProcessHoldsTheSection) {
  // The pipe tells the parent when the child has the section. Without it DoQuit could get there
  // first and the test would prove nothing.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The section must be held by another process, so a forked child takes it through its own copy
  // of sync_section_.
  const pid_t holder = fork();
  if (holder == 0) {
    // Uses _exit so that the child does not run the parent's exit handlers or carry on with the
    // test program.
    if (!utils::EnterCritical(sync_section_, utils::kCriticalTimeout, abort_)) _exit(1);
    (void)!write(ready[1], "x", 1);
    // The child keeps the section until it is killed. The loop is needed because pause returns
    // after a handled signal.
    for (;;) pause();
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  const std::string before = accounts_.Snapshot();
  // Nobody fires abort_ here, so the attempt ends by the timeout kCriticalTimeout and not by a
  // stop.
  const auto quit = DoQuit();
  // The child never ends by itself. It is killed and reaped before the expectations, so a failed
  // one leaves no process behind.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(accounts_.Snapshot(), before);
  EXPECT_FALSE(quit.has_value()) << "a run that changed nothing is not done";
  EXPECT_THAT(log_->text(), HasSubstr("lock user.SyncCritical, "));
  // The "do quit" line is logged in quitLocked, so its absence shows that the run ended before the
  // administrators were judged.
  EXPECT_THAT(log_->text(), Not(HasSubstr("do quit")));
}

}  // namespace
}  // namespace z7::quit_manager
