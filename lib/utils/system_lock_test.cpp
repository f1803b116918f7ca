#include "lib/utils/system_lock.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/base/signal.h"
#include "lib/utils/service_abort.h"
#include "test/support/locking_child.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Exists;

using testing::LockableByAnotherProcess;
using testing::LockingChild;

class SystemLockTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.MakeDataFolder(); }
  std::string LockPath() const { return root_.DataPath("Z7IdentityAgentDBSync"); }
  // The database section of the root's data folder.
  SystemLock Section() const { return newSystemLock(testing::DataFolderOf(root_), "Z7IdentityAgentDBSync"); }
  testing::TempRoot root_;
  base::Signal running_;  // the service's stop, never fired here
};

TEST_F(SystemLockTest, LockFileLivesInTheDataFolderOrTheCurrentDirectory) {
  EXPECT_EQ(Section().filename(), LockPath());
  testing::TempRoot bare;  // no data folder in this root
  EXPECT_EQ(newSystemLock(testing::DataFolderOf(bare), "Z7IdentityAgentDBSync").filename(), "Z7IdentityAgentDBSync");
}

TEST_F(SystemLockTest, EnteringCreatesTheLockFileAndLeavingRemovesIt) {
  SystemLock section = Section();
  ASSERT_OK(EnterCritical(section, kCriticalTimeout, running_));
  EXPECT_TRUE(Exists(LockPath()));
  EXPECT_FALSE(LockableByAnotherProcess(LockPath()));
  ASSERT_OK(LeaveCritical(section));
  EXPECT_FALSE(Exists(LockPath()));
}

#ifdef __linux__
// Linux lets a lock file be deleted while others have it open, so a waiter can lock an orphan
// (Windows keeps a file that is being deleted from being opened). How many descriptors of this
// process refer to the file at `path`.
int DescriptorsOn(const std::string& path) {
  int count = 0;
  std::error_code ec;
  const auto target = std::filesystem::canonical(path, ec);
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (!ec && std::filesystem::read_symlink(fd.path(), link_ec) == target) ++count;
  }
  return count;
}

TEST_F(SystemLockTest, SecondThreadEntersOnceTheFirstLeaves) {
  SystemLock section = Section();
  ASSERT_OK(EnterCritical(section, kCriticalTimeout, running_));
  std::atomic<bool> entered{false};
  std::thread second([&] {
    ASSERT_OK(EnterCritical(section, kCriticalTimeout, running_));
    entered = true;
    EXPECT_OK(LeaveCritical(section));
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(entered);
  ASSERT_OK(LeaveCritical(section));
  second.join();
  EXPECT_TRUE(entered);
}

TEST_F(SystemLockTest, SectionIsNotReentrantAndTimesOutWithFileLocked) {
  SystemLock section = Section();
  ASSERT_OK(EnterCritical(section, kCriticalTimeout, running_));
  const auto start = Clock::now();
  const auto again = EnterCritical(section, 1000ms, running_);  // 3 attempts of 500 ms
  const auto took = Clock::now() - start;
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrFileLocked()));
  EXPECT_EQ(again.error().message(), "file lock is locked");
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);  // generous: a loaded machine under a sanitizer is slow
  EXPECT_OK(LeaveCritical(section));
}

TEST_F(SystemLockTest, SectionHeldByAnotherProcessGivesFileLockedAfterElevenAttempts) {
  LockingChild child(LockPath());
  SystemLock section = Section();
  const auto start = Clock::now();
  const auto entered = EnterCritical(section, kCriticalTimeout, running_);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(entered.has_value());
  EXPECT_TRUE(entered.error().Is(ErrFileLocked()));
  EXPECT_GE(took, 5500ms - 50ms);
  EXPECT_LT(took, 20s);  // generous: a loaded machine under a sanitizer is slow

  child.Release();
  ASSERT_OK(EnterCritical(section, kCriticalTimeout, running_));
  EXPECT_OK(LeaveCritical(section));
}

TEST_F(SystemLockTest, WaiterThatOutlivesTheHoldersDeleteLocksTheNewFile) {
  SystemLock section = Section();
  SystemLock other_instance(LockPath());  // as a second process would have it
  ASSERT_OK(EnterCritical(section, kCriticalTimeout, running_));
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    ASSERT_OK(EnterCritical(other_instance, kCriticalTimeout, running_));
    entered = true;
  });
  // Leave only once the waiter has the old file open beside the holder.
  const auto deadline = Clock::now() + 10s;
  while (DescriptorsOn(LockPath()) < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(DescriptorsOn(LockPath()), 2);
  ASSERT_OK(LeaveCritical(section));
  waiter.join();
  ASSERT_TRUE(entered);
  // The holder's lock must be on the file that is at the path now, or a third party could
  // lock that one and be inside the section at the same time.
  EXPECT_TRUE(Exists(LockPath()));
  EXPECT_FALSE(LockableByAnotherProcess(LockPath()));
  EXPECT_OK(LeaveCritical(other_instance));
}
#endif

TEST_F(SystemLockTest, AbortedServiceGivesUpBeforeTouchingTheFile) {
  base::Signal stop;
  stop.Fire();
  SystemLock section = Section();
  const auto entered = EnterCritical(section, kCriticalTimeout, stop);
  ASSERT_FALSE(entered.has_value());
  EXPECT_TRUE(entered.error().Is(ErrServiceAborted()));
  EXPECT_EQ(entered.error().message(), "service aborted");
  EXPECT_FALSE(Exists(LockPath()));

  // Without a time-out the abort signal is not consulted.
  ASSERT_OK(EnterCritical(section, -1ms, stop));
  EXPECT_OK(LeaveCritical(section));
}

TEST_F(SystemLockTest, StopDuringAWaitEndsItWithinAnAttempt) {
  LockingChild child(LockPath());
  SystemLock section = Section();
  base::Signal stop;
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(200ms);
    stop.Fire();
  });
  const auto start = Clock::now();
  const auto entered = EnterCritical(section, kCriticalTimeout, stop);
  const auto took = Clock::now() - start;
  stopper.join();
  ASSERT_FALSE(entered.has_value());
  EXPECT_TRUE(entered.error().Is(ErrServiceAborted()));
  EXPECT_LT(took, 4s);  // well before the 5.5 s the wait would take without the stop
}

TEST_F(SystemLockTest, UnboundedLockWaitsForAnotherProcess) {
  auto child = std::make_unique<LockingChild>(LockPath());
  SystemLock section = Section();
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    child->Release();
  });
  const auto start = Clock::now();
  ASSERT_OK(EnterCritical(section, -1ms, running_));
  EXPECT_GE(Clock::now() - start, 150ms);
  releaser.join();
  EXPECT_OK(LeaveCritical(section));
}

TEST_F(SystemLockTest, OpenFailureIsReturnedAsItComes) {
  SystemLock section(root_.Path("no/such/folder/lock"));
  const auto entered = EnterCritical(section, kCriticalTimeout, running_);
  ASSERT_FALSE(entered.has_value());
  EXPECT_TRUE(entered.error().Is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(entered.error().Is(ErrFileLocked()));
}

}  // namespace
}  // namespace z7::utils
