#include "lib/activity/uploader.h"

#include <thread>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"
#include <nlohmann/json.hpp>

#include "lib/activity/activity_log.h"
#include "lib/base/clock.h"
#include "lib/base/deadline.h"
#include "lib/base/manual_time.h"
#include "lib/logger/logger.h"
#include "lib/websocket/conversation.h"
#include "test/support/fake_outbound.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::activity {
namespace {

using namespace std::chrono;

// How long the test looks for a batch that must not come yet.
constexpr auto kNotYet = 100ms;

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
  // Atomic because the uploader's thread counts it down while the test's thread may use it too.
  std::atomic<int> broken_lists{0};
};

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDataFolder();
    logger::ResetLogPathAndLogLevel(root_.DataPath("log/service.log"), root_.DataPath("component.debug"));
    ASSERT_OK(cache_.Init());
  }
  void TearDown() override { Stop(); }

  void Add(int n, std::string_view event = "user_signed_out") {
    for (int i = 0; i < n; ++i) {
      log_.AddToCache(kInfo, NowZoned(), "system", std::string(event), {"user" + std::to_string(i), "PC"});
    }
  }
  void Start() {
    // Counted before the thread starts, so that Stop cannot find the group empty while the
    // uploader is still to run.
    tasks_.Add(1);
    thread_ = std::thread([this] { uploader_.RunUploader(tasks_, session_); });
  }
  // May run twice, from the test and from TearDown: after the join thread_ is no longer joinable,
  // and the second call only fires the signal again.
  void Stop() {
    session_.Fire();
    if (thread_.joinable() && !tasks_.WaitUntil(base::Deadline::In(5s))) {
      ADD_FAILURE() << "the uploader outlived its session";
      time_.Advance(24h);  // ends the pace it is stuck in, so that the join returns
    }
    if (thread_.joinable()) thread_.join();
  }
  // Goes through store_, so a listing still set to fail would be used up here, and value() would
  // throw.
  size_t Cached() { return store_.List(100000).value().size(); }
  // Moves the uploader's clock on by `step` once its pace has begun.
  void AdvanceThePace(milliseconds step = kUploadPace) {
    // The uploader has to be waiting before the clock moves; otherwise its pace would begin at the
    // later time and the step would be lost.
    ASSERT_TRUE(time_.AwaitWaiters(1, 5s)) << "the uploader is not waiting out its pace";
    time_.Advance(step);
  }
  std::string ServiceLog() const { return testing::ReadFile(root_.DataPath("log/service.log")); }

  // The order of the members matters: the store, the log and the uploader are built on members
  // declared above them.
  testing::TempRoot root_;
  db::activityDb cache_{testing::DataFolderOf(root_)};
  CountedStore store_{cache_};
  PendingActivities pending_;
  ActivityLog log_{store_, pending_, "PC"};
  utils::FlagWatcher flags_;
  testing::FakeOutbound cloud_;
  base::ManualTime time_;
  Uploader uploader_{store_, pending_, flags_, cloud_, base::Clock::Manual(time_)};
  base::WaitGroup tasks_;
  base::Signal session_;
  std::thread thread_;
};

TEST_F(UploaderTest, SendsBatchesOfAHundredAPaceApartOnlyOnceConnected) {
  Add(250);
  Start();
  EXPECT_FALSE(cloud_.WaitForCount(1, 200ms));  // not live yet
  flags_.set(true, {utils::kConnected});

  ASSERT_TRUE(cloud_.WaitForCount(1, 5s));
  for (size_t n = 2; n <= 3; ++n) {
    // At 59999 ms the next batch must not have come; the 1 ms after that must bring it.
    AdvanceThePace(kUploadPace - 1ms);
    EXPECT_FALSE(cloud_.WaitForCount(n, kNotYet)) << "batch " << n << " came before the pace had passed";
    time_.Advance(1ms);
    ASSERT_TRUE(cloud_.WaitForCount(n, 5s));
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
  // The third pace is followed by an empty listing, which clears the flag; the uploader then waits
  // for an addition and sends nothing.
  AdvanceThePace(kUploadPace * 2);
  EXPECT_FALSE(cloud_.WaitForCount(4, kNotYet));  // nothing more, not even an empty batch
  Stop();
  EXPECT_EQ(Cached(), 0u);
}

TEST_F(UploaderTest, UnrenderableActivitiesAreDroppedWithTheirBatch) {
  // Two rows have an unknown key and the third lacks arguments, so nothing of this batch can be
  // rendered.
  Add(2, "user_teleported");
  log_.AddToCache(kInfo, NowZoned(), "system", "user_renamed", {"only-one"});
  flags_.set(true, {utils::kConnected});
  Start();
  ASSERT_TRUE(cloud_.WaitForCount(1, 5s));
  // The empty list is still sent, because the rows are deleted only after a successful queueing.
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
  // This first waits for the pace to begin, so the refusal has already happened when the cloud
  // starts to accept again.
  AdvanceThePace(kUploadPace - 1ms);
  cloud_.Accept();
  EXPECT_FALSE(cloud_.WaitForCount(1, kNotYet));
  time_.Advance(1ms);
  ASSERT_TRUE(cloud_.WaitForCount(1, 5s));
  EXPECT_EQ(nlohmann::json::parse(cloud_.Sent()[0].body).size(), 3u);
  EXPECT_NE(ServiceLog().find("level=error msg=\"upload activity failed: websocket timeout\""), std::string::npos);
}

TEST_F(UploaderTest, ABatchOfferedToAnEndedConversationStaysCached) {
  // The conversation is over before the uploader offers anything, so Send fails and the rows must
  // stay for a later session.
  websocket::Conversation conversation(300ms);
  conversation.Arm(nullptr);  // never runs: the connection is not used
  conversation.abort();
  Uploader uploader(store_, pending_, flags_, conversation, base::Clock::Manual(time_));
  Add(3);
  flags_.set(true, {utils::kConnected});
  tasks_.Add(1);
  std::thread session([&] { uploader.RunUploader(tasks_, session_); });
  EXPECT_TRUE(time_.AwaitWaiters(1, 5s)) << "no pace after the offer";
  session_.Fire();
  time_.Advance(24h);  // ends a pace that (wrongly) outlasted the session
  session.join();
  EXPECT_NE(ServiceLog().find("level=error msg=\"upload activity failed: conversation ended\""), std::string::npos)
      << ServiceLog();
  EXPECT_EQ(Cached(), 3u);
}

TEST_F(UploaderTest, AFailedListingIsRetriedAfterThePace) {
  // Only one listing fails. The flag stays set through it, so the second listing needs no new
  // addition.
  store_.broken_lists = 1;
  Add(1);
  flags_.set(true, {utils::kConnected});
  Start();
  AdvanceThePace(kUploadPace - 1ms);
  EXPECT_FALSE(cloud_.WaitForCount(1, kNotYet)) << "the listing was retried before the pace had passed";
  time_.Advance(1ms);
  ASSERT_TRUE(cloud_.WaitForCount(1, 5s));
  EXPECT_NE(ServiceLog().find("level=error msg=\"ListActivityCache: database is locked\""), std::string::npos);
}

TEST_F(UploaderTest, AnActivityAddedLaterIsSentAfterThePace) {
  flags_.set(true, {utils::kConnected});
  Start();
  EXPECT_FALSE(cloud_.WaitForCount(1, 100ms));
  // The uploader is waiting on the flag here, not in a pace, so this one goes out without the
  // clock moving.
  Add(1);
  ASSERT_TRUE(cloud_.WaitForCount(1, 5s));
  Add(1);
  AdvanceThePace(kUploadPace - 1ms);
  EXPECT_FALSE(cloud_.WaitForCount(2, kNotYet)) << "the second activity came before the pace had passed";
  time_.Advance(1ms);
  ASSERT_TRUE(cloud_.WaitForCount(2, 5s));
  Stop();  // the rows are deleted after the queueing
  EXPECT_EQ(Cached(), 0u);
}

TEST_F(UploaderTest, TheSessionSignalEndsEveryWaitAtOnce) {
  enum class Waiting { kForTheSession, kForActivities, kOutThePace };
  // The pace comes last because its activity leaves the pending flag set; a round after it would
  // not wait for activities.
  for (const Waiting waiting : {Waiting::kForTheSession, Waiting::kForActivities, Waiting::kOutThePace}) {
    SCOPED_TRACE(waiting == Waiting::kForTheSession   ? "waiting for the session to go live"
                 : waiting == Waiting::kForActivities ? "waiting for activities"
                                                      : "waiting out the pace");
    // A fired signal would end the next round at once, so a new one is built in the same place.
    // This is possible only because the thread that used the old one has been joined.
    session_.~Signal();
    new (&session_) base::Signal();
    flags_.set(waiting != Waiting::kForTheSession, {utils::kConnected});
    if (waiting == Waiting::kOutThePace) Add(1);
    Start();
    if (waiting == Waiting::kOutThePace) {
      ASSERT_TRUE(cloud_.WaitForCount(1, 5s));
      ASSERT_TRUE(time_.AwaitWaiters(1, 5s));
    } else {
      // Nothing visible marks these two waits, so the uploader gets a moment to reach them.
      std::this_thread::sleep_for(50ms);
    }
    session_.Fire();
    // Without the signal each of these waits would last for ever (the pace: until the clock,
    // which stands still, moves on).
    ASSERT_TRUE(tasks_.WaitUntil(base::Deadline::In(5s))) << "the wait outlasted the session";
    thread_.join();
    // The clock never moved, so it was the signal that ended the wait.
    EXPECT_EQ(time_.Elapsed(), 0ms);
  }
  EXPECT_NE(ServiceLog().find("[activity upload thread] stop"), std::string::npos);
}

}  // namespace
}  // namespace z7::activity
