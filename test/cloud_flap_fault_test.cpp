// The test cloud accepts the agent and drops it at once, again and again for a minute: the
// agent's back-off climbs to its cap and stays there, whether the device is approved or
// restricted, and the cycles leave no thread, descriptor or memory behind.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/agent_with_cloud_test.h"
#include "test/support/announced_waits.h"
#include "test/support/fault_fixture.h"

namespace z7 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The device's stored status: a restricted device's session, too, counts as failed when it
// ends before it is live.
class CloudFlapTest : public testing::AgentWithCloudTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CloudFlapTest, AMinuteOfConnectAndDropKeepsTheBackOffAndLeavesNothingBehind) {
  constexpr int kClockSpeed = 10;  // one back-off second is 100 ms
  constexpr auto kCap = 1000ms;    // ten back-off seconds
  constexpr auto kFlapping = 60s;
  constexpr int kWarmUp = 6;  // connections before the back-off reaches its cap
  Install(GetParam());
  MarkOwnVersionInstalled();
  Start(kClockSpeed);

  std::vector<Clock::time_point> connects;
  testing::ProcessCounts warm, end;
  const auto until = Clock::now() + kFlapping;
  while (Clock::now() < until) {
    if (!cloud_->WaitForDevice(5s)) continue;
    connects.push_back(Clock::now());
    cloud_->Drop();
    if (connects.size() == kWarmUp) {
      std::this_thread::sleep_for(300ms);  // into the back-off wait
      warm = testing::CountsOf(agent_->pid());
    }
  }
  std::this_thread::sleep_for(300ms);
  end = testing::CountsOf(agent_->pid());
  ASSERT_GT(connects.size(), 2u * kWarmUp) << ServiceLog();

  // Once at the cap, no reconnection comes sooner than the cap's spread allows.
  const auto shortest_at_cap = kCap * (1 - service::kFleetSpread.around);
  for (size_t i = kWarmUp; i < connects.size(); ++i) {
    EXPECT_GE(connects[i] - connects[i - 1], shortest_at_cap - 50ms) << "connection " << i;
  }
  // The first wait of the start is none; each later one lies around its step of the climb.
  const std::vector<double> waits = testing::AnnouncedWaits(ServiceLog());
  ASSERT_GE(waits.size(), connects.size());
  EXPECT_EQ(waits[0], 0);
  for (size_t i = 1; i < waits.size(); ++i) {
    EXPECT_TRUE(testing::WithinFleetSpread(waits[i], static_cast<int>(i))) << i << ": " << waits[i];
  }

  EXPECT_LE(end.threads, warm.threads) << "threads grew";
  EXPECT_LE(end.fds, warm.fds) << "descriptors grew";
  EXPECT_LE(end.rss_kb, warm.rss_kb + 4096) << "resident memory grew from " << warm.rss_kb << " kB";
  RecordProperty("connections", static_cast<int>(connects.size()));
  RecordProperty("rss_kb_warm", static_cast<int>(warm.rss_kb));
  RecordProperty("rss_kb_end", static_cast<int>(end.rss_kb));
  EXPECT_EQ(Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, CloudFlapTest, ::testing::Values("approved", "restricted"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace z7
