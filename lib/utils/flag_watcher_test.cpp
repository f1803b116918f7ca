/*
 * Tests reading, setting and waiting on flags with real threads and the real clock. Lower time
 * bounds are exact because they follow from the poll count, while upper bounds are loose so that a
 * slow machine does not fail them. Helper threads capture local objects by reference and are
 * therefore joined before the test ends.
 */
#include "lib/utils/flag_watcher.h"

#include <thread>

#include <gtest/gtest.h>

namespace z7::utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FlagWatcherTest, FlagsReadFalseUntilSet) {
  FlagWatcher flags;
  EXPECT_FALSE(flags.Get(kConnected));
  flags.set(true, {kConnected, kMasterKeyReady});
  EXPECT_TRUE(flags.Get(kConnected));
  EXPECT_TRUE(flags.Get(kMasterKeyReady));
  EXPECT_FALSE(flags.Get(kVerifierStoreReady));
  flags.set(false, {kConnected});
  EXPECT_FALSE(flags.Get(kConnected));
}

TEST(FlagWatcherTest, WaitReturnsAtOnceForTheWantedValueAndTestsOnceWithZeroTimeOut) {
  FlagWatcher flags;
  auto start = Clock::now();
  // An unset flag already reads false, so even the endless wait returns on its first test.
  EXPECT_TRUE(flags.Wait(kConnected, false, nullptr, -1ms));
  EXPECT_FALSE(flags.Wait(kConnected, true, nullptr, 0ms));
  EXPECT_LT(Clock::now() - start, 10 * FlagWatcher::kPollInterval);  // generous for a loaded machine
}

TEST(FlagWatcherTest, TimeOutAllowsOnePollPerInterval) {
  FlagWatcher flags;
  const auto start = Clock::now();
  EXPECT_FALSE(flags.Wait(kDeviceStatusReady, true, nullptr, 250ms));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 200ms);  // two polls of 100 ms
  EXPECT_LT(took, 2s);
}

TEST(FlagWatcherTest, WaitSeesASetFromAnotherThread) {
  FlagWatcher flags;
  base::Signal cancel;
  std::thread setter([&] {
    // The delay is longer than one poll interval, so the waiter normally has to poll more than
    // once before it sees the flag.
    std::this_thread::sleep_for(150ms);
    flags.set(true, {kMasterKeyReady});
  });
  EXPECT_TRUE(flags.Wait(kMasterKeyReady, true, &cancel, 30s));
  setter.join();
  std::thread other([&] { flags.set(true, {kVerifierStoreReady}); });
  EXPECT_TRUE(flags.Wait(kVerifierStoreReady, true, nullptr, -1ms));
  other.join();
}

TEST(FlagWatcherTest, CancellationEndsEvenAnEndlessWait) {
  FlagWatcher flags;
  base::Signal cancel;
  std::thread firer([&] {
    std::this_thread::sleep_for(50ms);
    cancel.Fire();
  });
  const auto start = Clock::now();
  // With a negative time-out and a flag nobody sets, the signal is the only thing that can end
  // this wait.
  EXPECT_FALSE(flags.Wait(kConnected, true, &cancel, -1ms));
  EXPECT_LT(Clock::now() - start, 5s);
  firer.join();
}

}  // namespace
}  // namespace z7::utils
