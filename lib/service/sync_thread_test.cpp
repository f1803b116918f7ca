#include "lib/service/sync_thread.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"
#include <nlohmann/json.hpp>

#include "lib/logger/logger.h"
#include "lib/websocket/conversation.h"
#include "test/support/agent_process.h"
#include "test/support/fake_outbound.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::service {
namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 20ms;

class CountingSync : public handler::ISyncService {
 public:
  // Runs on the loop's thread while the test thread reads the calls, hence the mutex.
  base::Result<void> SyncUser(bool sync_locally) override {
    EXPECT_TRUE(sync_locally);
    std::lock_guard lock(mu_);
    calls_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
    return {};
  }
  // The times of the first `n` calls, once there are that many.
  std::vector<std::chrono::steady_clock::time_point> WaitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    // The outcome of the wait is dropped: after 5 seconds the list comes back shorter than asked,
    // so a caller checks its size before indexing.
    cv_.wait_for(lock, 5s, [&] { return calls_.size() >= n; });
    return calls_;
  }
  size_t calls() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::steady_clock::time_point> calls_;
};

class SyncThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDataFolder();
    logger::ResetLogPathAndLogLevel(root_.DataPath("log/service.log"), root_.DataPath("component.debug"));
    SetStatus("approved");
  }
  void TearDown() override {
    abort_.Fire();
    if (thread_.joinable()) thread_.join();
  }
  void SetStatus(std::string_view word) {
    root_.WriteData("device_status", word);
    ASSERT_OK(held_status_.ReloadDeviceStatus());
  }
  void Start(std::chrono::milliseconds period) {
    loop_ = std::make_unique<SyncThread>(sync_, flags_, status_, cloud_, latch_, root_.DataPath("log"), period, kTick);
    thread_ = std::thread([this] { loop_->startSyncThread(abort_); });
  }
  std::string ServiceLog() const { return ::z7::testing::ReadFile(root_.DataPath("log/service.log")); }

  ::z7::testing::TempRoot root_;
  CountingSync sync_;
  utils::FlagWatcher flags_;
  utils::DeviceStatusHolder held_status_{::z7::testing::DataFolderOf(root_)};
  utils::DeviceStatusStore status_{held_status_};
  ::z7::testing::FakeOutbound cloud_;
  // Atomic because the test moves it while the loop's thread reads it through the latch.
  std::atomic<std::chrono::system_clock::time_point> now_{std::chrono::system_clock::now()};
  logger::ErrorReportLatch latch_{[this] { return now_.load(); }};
  base::Signal abort_;
  std::unique_ptr<SyncThread> loop_;
  std::thread thread_;
};

TEST_F(SyncThreadTest, LocalSyncRunsEveryPeriodOnlyWhileApproved) {
  constexpr auto kPeriod = 400ms;
  SetStatus("restricted");
  Start(kPeriod);
  // 500 ms outlasts the 400 ms period, so the status alone holds the sync back. The loop leaves
  // lastSync untouched meanwhile, which is why the sync is overdue on approval.
  std::this_thread::sleep_for(kPeriod + 100ms);
  EXPECT_EQ(sync_.calls(), 0u);
  const auto approved = std::chrono::steady_clock::now();
  SetStatus("approved");  // overdue: runs within a tick or two, not a period from now
  const auto calls = sync_.WaitForCalls(2);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_LT(calls[0] - approved, kTick * 5);
  // The loop takes its time before calling SyncUser and the fake takes its own inside, so the
  // measured gap can fall slightly short of the period; one tick of slack allows 380 ms.
  EXPECT_GE(calls[1] - calls[0], kPeriod - kTick);  // the next one a whole period later
  EXPECT_NE(ServiceLog().find("msg=\"Sync period: 400ms\""), std::string::npos);
}

TEST_F(SyncThreadTest, AnErrorIsReportedWithTheLogsOnceConnectedAndThenOnlyDaily) {
  root_.WriteData("log/login.log", "first\nsecond\n");
  latch_.NotifyErrorFired();
  now_ = now_.load() + 11s;  // errors are reported once they are 10 seconds old
  Start(1h);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(cloud_.Sent().empty());  // not connected

  flags_.set(true, {utils::kConnected});
  ASSERT_TRUE(cloud_.WaitForCount(1, 2s));
  // The report is one message per log file, so the first arrival does not mean it is complete.
  std::this_thread::sleep_for(100ms);
  const auto bodies = cloud_.Bodies("deviceLog");
  bool login_seen = false;
  for (const std::string& body : bodies) {
    const auto message = nlohmann::json::parse(body);
    if (message["file"] == "login.log") {
      login_seen = true;
      // The text ends in a newline, and splitting there leaves an empty last entry.
      EXPECT_EQ(message["logs"], nlohmann::json({"first", "second", ""}));
    }
  }
  EXPECT_TRUE(login_seen);
  EXPECT_NE(ServiceLog().find("!!!!!!!! really send log report once"), std::string::npos);

  const size_t sent = cloud_.Sent().size();
  latch_.NotifyErrorFired();
  // Far past the 10 seconds an error must age, so the daily limit is what holds this one back.
  now_ = now_.load() + 1h;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cloud_.Sent().size(), sent);  // within the day
}

TEST_F(SyncThreadTest, ALogReportThatMetAnEndedConversationStaysDue) {
  root_.WriteData("log/login.log", "first\n");
  latch_.NotifyErrorFired();
  now_ = now_.load() + 11s;
  // With this refusal sendLogReport returns before it records the sending time, so the report is
  // tried again on later ticks.
  cloud_.Refuse(websocket::ErrConversationEnded());
  flags_.set(true, {utils::kConnected});
  Start(1h);
  ASSERT_TRUE(
      ::z7::testing::WaitForText(root_.DataPath("log/service.log"), "log report not sent: conversation ended", 2s));
  cloud_.Accept();  // the next live session
  ASSERT_TRUE(cloud_.WaitForCount(1, 2s));
  EXPECT_FALSE(cloud_.Bodies("deviceLog").empty());
}

TEST_F(SyncThreadTest, StopsAtTheAbort) {
  Start(1h);
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  abort_.Fire();
  // Joined here so that the elapsed time covers the whole stop and the last log line is written
  // before it is looked for; TearDown then finds nothing to join.
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_NE(ServiceLog().find("[syncThread] stopped"), std::string::npos);
}

}  // namespace
}  // namespace z7::service
