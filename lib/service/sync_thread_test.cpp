#include "lib/service/sync_thread.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/logger/logger.h"
#include "test/support/fake_outbound.h"
#include "test/support/temp_root.h"

namespace z7::service {
namespace {

using namespace std::chrono_literals;

class CountingSync : public handler::ISyncService {
 public:
  base::Result<void> SyncUser(bool sync_locally) override {
    EXPECT_TRUE(sync_locally);
    ++calls;
    return {};
  }
  std::atomic<int> calls{0};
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
    ASSERT_TRUE(utils::ReloadDeviceStatus().has_value());
  }
  void Start(std::chrono::milliseconds period) {
    loop_ = std::make_unique<SyncThread>(sync_, flags_, status_, cloud_, latch_, root_.DataPath("log"), period, 20ms);
    thread_ = std::thread([this] { loop_->startSyncThread(abort_); });
  }
  std::string ServiceLog() const { return ::z7::testing::ReadFile(root_.DataPath("log/service.log")); }

  ::z7::testing::TempRoot root_;
  CountingSync sync_;
  utils::FlagWatcher flags_;
  utils::DeviceStatusStore status_;
  ::z7::testing::FakeOutbound cloud_;
  std::atomic<std::chrono::system_clock::time_point> now_{std::chrono::system_clock::now()};
  logger::ErrorReportLatch latch_{[this] { return now_.load(); }};
  base::Signal abort_;
  std::unique_ptr<SyncThread> loop_;
  std::thread thread_;
};

TEST_F(SyncThreadTest, LocalSyncRunsEveryPeriodOnlyWhileApproved) {
  SetStatus("restricted");
  Start(150ms);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(sync_.calls, 0);
  SetStatus("approved");  // overdue: runs on the next tick
  for (int i = 0; i < 100 && sync_.calls == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sync_.calls, 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sync_.calls, 1);  // the next one a whole period later
  for (int i = 0; i < 100 && sync_.calls < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sync_.calls, 2);
  EXPECT_NE(ServiceLog().find("msg=\"Sync period: 150ms\""), std::string::npos);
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
  std::this_thread::sleep_for(100ms);
  const auto bodies = cloud_.Bodies("deviceLog");
  bool login_seen = false;
  for (const std::string& body : bodies) {
    const auto message = nlohmann::json::parse(body);
    if (message["file"] == "login.log") {
      login_seen = true;
      EXPECT_EQ(message["logs"], nlohmann::json({"first", "second", ""}));
    }
  }
  EXPECT_TRUE(login_seen);
  EXPECT_NE(ServiceLog().find("!!!!!!!! really send log report once"), std::string::npos);

  const size_t sent = cloud_.Sent().size();
  latch_.NotifyErrorFired();
  now_ = now_.load() + 1h;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cloud_.Sent().size(), sent);  // within the day
}

TEST_F(SyncThreadTest, StopsAtTheAbort) {
  Start(1h);
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  abort_.Fire();
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_NE(ServiceLog().find("[syncThread] stopped"), std::string::npos);
}

}  // namespace
}  // namespace z7::service
