#include "lib/activity/uploader.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/activity/activity_log.h"
#include "lib/logger/logger.h"
#include "lib/websocket/conversation.h"
#include "test/support/fake_outbound.h"
#include "test/support/temp_root.h"

namespace z7::activity {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

constexpr auto kPace = 300ms;

// Fails listing while `broken_lists` is above zero, counting down.
class CountedStore : public CacheStore {
 public:
  using CacheStore::CacheStore;
  base::Result<std::vector<db::ActivityCtx>> List(size_t n) override {
    if (broken_lists > 0) {
      --broken_lists;
      return base::Unexpected(base::Error("database is locked"));
    }
    return CacheStore::List(n);
  }
  std::atomic<int> broken_lists{0};
};

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDataFolder();
    logger::ResetLogPathAndLogLevel(root_.DataPath("log/service.log"), root_.DataPath("component.debug"));
    ASSERT_TRUE(cache_.Init().has_value());
  }
  void TearDown() override { Stop(); }

  void Add(int n, std::string_view event = "user_signed_out") {
    for (int i = 0; i < n; ++i) {
      log_.AddToCache(kInfo, NowZoned(), "system", std::string(event), {"user" + std::to_string(i), "PC"});
    }
  }
  void Start() {
    tasks_.Add(1);
    thread_ = std::thread([this] { uploader_.RunUploader(tasks_, session_); });
  }
  void Stop() {
    session_.Fire();
    if (thread_.joinable()) thread_.join();
  }
  size_t Cached() { return store_.List(100000).value().size(); }
  std::string ServiceLog() const { return testing::ReadFile(root_.DataPath("log/service.log")); }

  testing::TempRoot root_;
  db::activityDb cache_;
  CountedStore store_{cache_};
  PendingActivities pending_;
  ActivityLog log_{store_, pending_, "PC"};
  utils::FlagWatcher flags_;
  testing::FakeOutbound cloud_;
  Uploader uploader_{store_, pending_, flags_, cloud_, kPace};
  base::WaitGroup tasks_;
  base::Signal session_;
  std::thread thread_;
};

TEST_F(UploaderTest, SendsBatchesOfAHundredAPaceApartOnlyOnceConnected) {
  Add(250);
  Start();
  EXPECT_FALSE(cloud_.WaitForCount(1, 200ms));  // not live yet
  flags_.set(true, {utils::kConnected});

  std::vector<Clock::time_point> at;
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(cloud_.WaitForCount(n, 5s));
    at.push_back(Clock::now());
  }
  const auto sent = cloud_.Sent();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& m : sent) {
    EXPECT_EQ(m.channel, "log");
    sizes.push_back(nlohmann::json::parse(m.body).size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)[0]["event"], "user0 has been forced to sign out on PC.");
  EXPECT_GE(at[1] - at[0], kPace - 50ms);
  EXPECT_GE(at[2] - at[1], kPace - 50ms);
  EXPECT_FALSE(cloud_.WaitForCount(4, kPace * 2));  // nothing more, not even an empty batch
  Stop();
  EXPECT_EQ(Cached(), 0u);
}

TEST_F(UploaderTest, UnrenderableActivitiesAreDroppedWithTheirBatch) {
  Add(2, "user_teleported");
  log_.AddToCache(kInfo, NowZoned(), "system", "user_renamed", {"only-one"});
  flags_.set(true, {utils::kConnected});
  Start();
  ASSERT_TRUE(cloud_.WaitForCount(1, 5s));
  EXPECT_EQ(cloud_.Sent()[0].body, "[]");
  Stop();
  EXPECT_EQ(Cached(), 0u);
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("convert to activity message failed: db.ActivityCtx{ID:0x1, Level:0, LogTime:"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Event:\\\"user_renamed\\\", DisplayArgs:[]string{\\\"only-one\\\"}}"), std::string::npos) << log;
}

TEST_F(UploaderTest, AFailedQueueingKeepsTheBatchForTheNextPace) {
  Add(3);
  cloud_.Refuse(base::Error("websocket timeout"));
  flags_.set(true, {utils::kConnected});
  Start();
  std::this_thread::sleep_for(kPace / 2);
  cloud_.Accept();
  ASSERT_TRUE(cloud_.WaitForCount(1, 5s));
  EXPECT_EQ(nlohmann::json::parse(cloud_.Sent()[0].body).size(), 3u);
  EXPECT_NE(ServiceLog().find("level=error msg=\"upload activity failed: websocket timeout\""), std::string::npos);
}

TEST_F(UploaderTest, ABatchOfferedToAnEndedConversationStaysCached) {
  websocket::Conversation conversation(kPace);
  conversation.Arm(nullptr);  // never runs: the connection is not used
  conversation.abort();
  Uploader uploader(store_, pending_, flags_, conversation, kPace);
  Add(3);
  flags_.set(true, {utils::kConnected});
  tasks_.Add(1);
  std::thread session([&] { uploader.RunUploader(tasks_, session_); });
  const auto deadline = Clock::now() + 5s;
  while (ServiceLog().find("upload activity failed") == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  session_.Fire();
  session.join();
  EXPECT_NE(ServiceLog().find("level=error msg=\"upload activity failed: conversation ended\""), std::string::npos)
      << ServiceLog();
  EXPECT_EQ(Cached(), 3u);
}

TEST_F(UploaderTest, AFailedListingIsRetriedAfterThePace) {
  store_.broken_lists = 1;
  Add(1);
  flags_.set(true, {utils::kConnected});
  const auto start = Clock::now();
  Start();
  ASSERT_TRUE(cloud_.WaitForCount(1, 5s));
  EXPECT_GE(Clock::now() - start, kPace - 50ms);
  EXPECT_NE(ServiceLog().find("level=error msg=\"ListActivityCache: database is locked\""), std::string::npos);
}

TEST_F(UploaderTest, AnActivityAddedLaterIsSentAfterThePace) {
  flags_.set(true, {utils::kConnected});
  Start();
  EXPECT_FALSE(cloud_.WaitForCount(1, 100ms));
  Add(1);
  ASSERT_TRUE(cloud_.WaitForCount(1, 5s));
  Add(1);
  ASSERT_TRUE(cloud_.WaitForCount(2, 5s));
  Stop();  // the rows are deleted after the queueing
  EXPECT_EQ(Cached(), 0u);
}

TEST_F(UploaderTest, TheSessionSignalEndsEveryWaitAtOnce) {
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "waiting for activities" : "waiting for the session to go live");
    session_.~Signal();
    new (&session_) base::Signal();
    flags_.set(connected, {utils::kConnected});
    Start();
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    Stop();
    tasks_.Wait();
    EXPECT_LT(Clock::now() - start, 100ms);
  }
  EXPECT_NE(ServiceLog().find("[activity upload thread] stop"), std::string::npos);
}

}  // namespace
}  // namespace z7::activity
