/*
 * Checks the order in which the guards enter and leave sections, and what they log when that
 * fails. Two fake locks write each call into one shared journal, so comparing the journal with a
 * list proves both the calls and their order. The guards sit in inner blocks where the journal
 * must include what their destructors do. Log lines are read back from a file inside the temporary
 * root.
 */
#include "lib/utils/scoped_critical.h"

#include <gtest/gtest.h>

#include "lib/base/signal.h"
#include "lib/utils/log.h"
#include "lib/utils/service_abort.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::utils {
namespace {

// A section that records every call in a shared journal and can refuse entry or leave.
class JournalLock : public ISystemLock {
 public:
  JournalLock(std::string name, std::vector<std::string>& journal) : name_(std::move(name)), journal_(journal) {}
  base::Result<void> Lock() override { return TryLock({}); }
  base::Result<void> TryLock(std::chrono::milliseconds) override {
    // Recorded before the refusal, so a refused entry still shows in the journal.
    journal_.push_back("enter " + name_);
    if (refuse_entry) return base::Unexpected(base::Error("permission denied"));
    return {};
  }
  base::Result<void> Unlock() override {
    journal_.push_back("leave " + name_);
    if (refuse_leave) return base::Unexpected(base::Error("bad file descriptor"));
    return {};
  }
  bool refuse_entry = false;
  bool refuse_leave = false;

 private:
  std::string name_;
  std::vector<std::string>& journal_;
};

class ScopedCriticalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDataFolder();
    // Sends the log into this test's own root, where ServiceLog() reads it.
    logger::ResetLogPathAndLogLevel(root_.DataPath("log/service.log"), root_.DataPath("component.debug"));
  }
  std::string ServiceLog() const { return testing::ReadFile(root_.DataPath("log/service.log")); }

  testing::TempRoot root_;
  // Declared before the two locks, which keep a reference to it.
  std::vector<std::string> journal_;
  JournalLock account_{"account", journal_};
  JournalLock db_{"db", journal_};
  base::Signal running_;  // the service's stop, never fired here
};

TEST_F(ScopedCriticalTest, BothSectionsAreEnteredAccountFirstAndLeftAccountFirst) {
  {
    ScopedAccountAndDbCritical both(account_, db_, Log(), running_);
    EXPECT_TRUE(both.entered());
    journal_.push_back("work");
  }
  EXPECT_EQ(journal_, (std::vector<std::string>{"enter account", "enter db", "work", "leave account", "leave db"}));
}

TEST_F(ScopedCriticalTest, WithoutTheAccountSectionTheDatabaseSectionIsNotTouched) {
  account_.refuse_entry = true;
  {
    ScopedAccountAndDbCritical both(account_, db_, Log(), running_);
    EXPECT_FALSE(both.entered());
    EXPECT_EQ(both.error().message(), "permission denied");
  }
  // A single entry also shows that there was no retry: EnterCritical repeats only after
  // ErrFileLocked, and this refusal is a different error.
  EXPECT_EQ(journal_, (std::vector<std::string>{"enter account"}));
  EXPECT_NE(ServiceLog().find("level=error msg=\"lock user.SyncCritical, permission denied\""), std::string::npos);
}

TEST_F(ScopedCriticalTest, WithoutTheDatabaseSectionTheAccountSectionIsLeftAtOnce) {
  db_.refuse_entry = true;
  {
    ScopedAccountAndDbCritical both(account_, db_, Log(), running_);
    EXPECT_FALSE(both.entered());
    EXPECT_EQ(both.error().message(), "permission denied");
  }
  // There is no "leave db", since a section that was refused is not left. The account section is
  // released when the guard's scope ends.
  EXPECT_EQ(journal_, (std::vector<std::string>{"enter account", "enter db", "leave account"}));
}

TEST_F(ScopedCriticalTest, ALeaveFailureIsLoggedAndAnEarlyLeaveIsNotRepeated) {
  db_.refuse_leave = true;
  {
    ScopedCritical section(db_, kDbSectionName, Log(), running_);
    ASSERT_TRUE(section.entered());
    section.Leave();
    // The guard counts as left even though the unlock failed, so its destructor adds no second
    // "leave db".
    EXPECT_FALSE(section.entered());
  }
  EXPECT_EQ(journal_, (std::vector<std::string>{"enter db", "leave db"}));
  EXPECT_NE(ServiceLog().find("level=error msg=\"unlock db.DBCritical, bad file descriptor\""), std::string::npos);
}

TEST_F(ScopedCriticalTest, AStoppingServiceIsNotEntered) {
  base::Signal stop;
  stop.Fire();
  // A real lock, so that the missing file below shows the stop was noticed before anything was
  // opened.
  SystemLock real = newSystemLock(testing::DataFolderOf(root_), "Z7IdentityAgentUserSync");
  ScopedCritical section(real, kAccountSectionName, Log(), stop);
  EXPECT_FALSE(section.entered());
  EXPECT_TRUE(section.error().Is(ErrServiceAborted()));
  EXPECT_FALSE(testing::Exists(root_.DataPath("Z7IdentityAgentUserSync")));
  EXPECT_NE(ServiceLog().find("msg=\"lock user.SyncCritical, service aborted\""), std::string::npos);

  // With the same fired signal even the account section is not tried, so the journal stays empty.
  ScopedAccountAndDbCritical both(account_, db_, Log(), stop);
  EXPECT_FALSE(both.entered());
  EXPECT_TRUE(journal_.empty()) << "a section was tried after the stop";
}

}  // namespace
}  // namespace z7::utils
