#include "lib/utils/flag_watcher.h"

#include <atomic>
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
  EXPECT_TRUE(flags.Wait(kConnected, false, nullptr, -1ms));
  EXPECT_FALSE(flags.Wait(kConnected, true, nullptr, 0ms));
  EXPECT_LT(Clock::now() - start, 500ms);  // generous for a loaded machine
}

TEST(FlagWatcherTest, ATimeOutRunsItsLengthOnTheClock) {
  FlagWatcher flags;
  auto start = Clock::now();
  EXPECT_FALSE(flags.Wait(kDeviceStatusReady, true, nullptr, 250ms));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  start = Clock::now();
  EXPECT_FALSE(flags.Wait(kDeviceStatusReady, true, nullptr, 10s, base::Clock::Faster(100)));
  took = Clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
}

// A change wakes its waiters at once, and only those that wanted the new value.
TEST(FlagWatcherTest, AChangeWakesTheWaitersForItsValueAtOnce) {
  FlagWatcher flags;
  flags.set(true, {kConnected});
  std::atomic<bool> down_seen{false};
  std::thread waiter([&] { down_seen = flags.Wait(kConnected, false, nullptr, 30s); });
  std::this_thread::sleep_for(50ms);
  flags.set(true, {kConnected});  // not the value it waits for
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(down_seen.load());
  const auto changed = Clock::now();
  flags.set(false, {kConnected});
  waiter.join();
  EXPECT_TRUE(down_seen.load());
  EXPECT_LT(Clock::now() - changed, 50ms) << "woken by the change, not by a poll";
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
