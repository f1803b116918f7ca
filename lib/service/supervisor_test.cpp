#include "lib/service/supervisor.h"

#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/base/clock.h"
#include "lib/base/manual_time.h"
#include "lib/handler/device_control.h"
#include "lib/logger/logger.h"
#include "lib/websocket/retry_after.h"
#include "test/support/service_fakes.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeConnection;

// The cloud thread's clock: one second of back-off lasts kUnit.
constexpr base::Clock kClock = base::Clock::Faster(25);
constexpr auto kUnit = kClock.Lasting(std::chrono::milliseconds(1s));
constexpr auto kInitWait = 400ms;  // each start-up wait
constexpr auto kStopBound = 1s;

class MemoryActivities : public activity::ActivityStore {
 public:
  base::Result<void> Insert(std::span<const db::ActivityCtx>) override { return {}; }
  base::Result<std::vector<db::ActivityCtx>> List(size_t) override { return std::vector<db::ActivityCtx>{}; }
  base::Result<void> Delete(std::span<const std::uint64_t>) override { return {}; }
};

class RecordingSync : public handler::ISyncService {
 public:
  base::Result<void> SyncUser(bool sync_locally) override {
    std::lock_guard lock(mu_);
    calls_.push_back(sync_locally);
    return {};
  }
  std::vector<bool> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> calls_;
};

// A cloud that answers the key request with a key and the status request with `status`;
// an empty text leaves that request unanswered.
FakeConnection::Responder Cloud(std::string key_reply, std::string status_reply) {
  return [=](const protocol::Message& sent, FakeConnection& conn) {
    if (sent.Channel == "deviceMetaKey" && !key_reply.empty()) conn.Push("deviceMetaKey", key_reply);
    if (sent.Channel == "deviceStatus" && !status_reply.empty()) conn.Push("deviceStatus", status_reply);
  };
}
FakeConnection::Responder AnsweringCloud(std::string_view status) {
  return Cloud(R"({"key":"c2VhbGVk"})", R"({"status":")" + std::string(status) + "\"}");
}

std::vector<std::string> Channels(const std::vector<protocol::Message>& messages) {
  std::vector<std::string> channels;
  for (const auto& m : messages) channels.push_back(m.Channel);
  return channels;
}
bool Contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

class SupervisorTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_.MakeDataFolder();
    logger::ResetLogPathAndLogLevel(root_.DataPath("log/service.log"), root_.DataPath("component.debug"));
  }
  void TearDown() override {
    Stop();
    // Dials left to finish on their own use this fixture's count until their very end.
    source_->Release();
    EXPECT_TRUE(detached_.WaitUntil(base::Deadline::In(5s)));
  }

  void Install(std::string_view status) {
    root_.WriteData("device_status", status);
    ASSERT_OK(held_status_.ReloadDeviceStatus());
  }
  // Stops like the service does; the time it took.
  Clock::duration Stop() {
    const auto start = Clock::now();
    abort_.Fire();
    if (thread_.joinable()) thread_.join();
    return Clock::now() - start;
  }
  bool Live(std::chrono::milliseconds timeout = 5s) { return flags_.Wait(utils::kConnected, true, nullptr, timeout); }
  std::shared_ptr<FakeConnection> WaitForConnection(size_t i) {
    EXPECT_TRUE(source_->WaitForDials(i + 1, 5s));
    for (int tries = 0; tries < 500; ++tries) {
      if (auto conn = source_->Connection(i)) return conn;
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
  std::string ServiceLog() const { return ::z7::testing::ReadFile(root_.DataPath("log/service.log")); }
  bool Logged(std::string_view text) const { return ServiceLog().find(text) != std::string::npos; }
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (!Logged(text)) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Starts threads, except that a thread named in `failStarts_` fails to start, once.
  base::Result<std::thread> StartThread(const char* name, std::function<void()> body) {
    {
      std::lock_guard lock(startsMu_);
      if (failStarts_.erase(name) > 0)
        return base::Unexpected(base::Errorf("unable to start thread {}: Resource temporarily unavailable", name));
    }
    return base::StartThread(name, std::move(body));
  }
  void FailStarts(std::set<std::string> names) {
    std::lock_guard lock(startsMu_);
    failStarts_ = std::move(names);
  }
  void Start() { Start(supervisor_); }
  void Start(CloudSupervisor& supervisor) {
    thread_ = std::thread([this, &supervisor] {
      startWebsocketThreads(helper_, supervisor, abort_, [this](const char* name, std::function<void()> body) {
        return StartThread(name, std::move(body));
      });
    });
  }

  ::z7::testing::TempRoot root_;
  std::mutex startsMu_;
  std::set<std::string> failStarts_;
  utils::FlagWatcher flags_;
  utils::DeviceStatusHolder held_status_{::z7::testing::DataFolderOf(root_)};
  utils::DeviceStatusStore status_{held_status_};
  websocket::Conversation conversation_{
      websocket::kBufferResponseTimeout,
      [this](const char* name, std::function<void()> body) { return StartThread(name, std::move(body)); }};
  std::shared_ptr<testing::FakeSource> source_ = std::make_shared<testing::FakeSource>();
  base::Signal abort_;
  base::WaitGroup detached_;  // dials left to finish on their own
  ConversationHelper helper_{source_, conversation_, abort_, Backoff(kClock), detached_};
  testing::FakeInventory inventory_;
  Reporter reporter_{inventory_, conversation_, flags_, status_, 1h};
  MemoryActivities activity_store_;
  activity::PendingActivities pending_;
  activity::ActivityLog activities_{activity_store_, pending_, "pc-7"};
  activity::Uploader uploader_{activity_store_, pending_, flags_, conversation_,
                               base::Clock::Faster(600)};  // a pace of 100 ms
  RecordingSync sync_;
  std::atomic<bool> master_key_{false};
  std::atomic<int> verifier_opened_{0};
  std::atomic<int> first_start_reported_{0};
  std::vector<std::string> journal_;  // router task only
  handler::DeviceControl device_{
      flags_,
      status_,
      activities_,
      [this](std::string_view) -> base::Result<void> {
        master_key_ = true;
        return {};
      },
      [] { return base::Result<void>(); },
      [this] { journal_.push_back("quit"); },
      [this] { journal_.push_back("clean"); },
      [this] { helper_.Close(); },
      [this] { journal_.push_back("record"); },
      [this] { supervisor_.SetDummyRouteMap(); },
  };
  // What the cloud thread is given, this fixture's fakes.
  CloudParts Parts() {
    return CloudParts{
        helper_,
        conversation_,
        HandlerSet{
            .dummy = std::make_shared<handler::Dummy>(),
            .deviceMetaKey = std::make_shared<handler::DeviceMetaKey>(device_),
            .deviceStatus = std::make_shared<handler::DeviceStatus>(device_),
            .error = std::make_shared<handler::Error>(device_),
            .command = std::make_shared<handler::Command>(),
            .deviceUpgrade = std::make_shared<handler::Dummy>(),
            .user = std::make_shared<handler::Dummy>(),
            .userChange = std::make_shared<handler::Dummy>(),
            .notifyWithoutSync = std::make_shared<handler::NotifyDevice>(device_, nullptr),
            .notifyWithSync = std::make_shared<handler::NotifyDevice>(device_, &sync_),
            .groupChangeWithSync = std::make_shared<handler::GroupChange>(sync_),
        },
        sync_,
        reporter_,
        uploader_,
        flags_,
        status_,
        [this] { return master_key_.load(); },
        [this] {
          ++verifier_opened_;
          return base::Result<void>();
        },
        [this](const char* name, std::function<void()> body) { return StartThread(name, std::move(body)); },
        [this] { ++first_start_reported_; },
    };
  }
  CloudSupervisor supervisor_{Parts(), CloudTimings{.clock = base::Clock(), .initWait = kInitWait}};
  std::thread thread_;
};

TEST_F(SupervisorTest, AStartUpPhaseReachesTheApprovedRoutesAndIgnoresLaterStatusPushes) {
  Install("init");
  source_->Respond(AnsweringCloud("updated"));
  Start();
  ASSERT_TRUE(Live()) << ServiceLog();
  EXPECT_EQ(held_status_.GetDeviceStatus(), "approved");
  EXPECT_TRUE(master_key_);
  EXPECT_EQ(verifier_opened_, 1);
  EXPECT_TRUE(flags_.Get(utils::kVerifierStoreReady));
  EXPECT_EQ(sync_.calls(), (std::vector<bool>{false}));  // the remote synchronisation of an approved device

  auto conn = source_->Connection(0);
  // The reporter, a task of its own, may send its reports a moment after the session is live.
  const auto all_sent = [&] {
    const auto sent = Channels(conn->Sent());
    return Contains(sent, "systemInfo") && Contains(sent, "systemStatus") && Contains(sent, "deviceMetaKey") &&
           Contains(sent, "deviceStatus");
  };
  for (int wait = 0; wait < 250 && !all_sent(); ++wait) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(all_sent()) << ::testing::PrintToString(Channels(conn->Sent()));
  // After the start-up phase the cloud changes the status only through a reconnection.
  for (int i = 0; i < 20; ++i) conn->Push("deviceStatus", R"({"status":"removed"})");
  conn->Push("groupChangedEvent", R"({"event":"x"})");
  ASSERT_TRUE(WaitForLog("Handle message 'groupChangedEvent' done"));
  EXPECT_EQ(held_status_.GetDeviceStatus(), "approved");
  EXPECT_EQ(sync_.calls(), (std::vector<bool>{false, false}));
  EXPECT_LT(Stop(), kStopBound);
  EXPECT_FALSE(flags_.Get(utils::kConnected));
}

TEST_F(SupervisorTest, ANotificationReconnectsAtOnceAndTheNextSessionAsksOnlyForTheStatus) {
  Install("approved");
  source_->FailNext(2);  // the back-off has climbed before the session goes live
  source_->Respond(AnsweringCloud("non-updated"));
  Start();
  ASSERT_TRUE(Live());
  ASSERT_TRUE(Logged("sleep 3s"));
  const size_t live_at = ServiceLog().size();
  source_->Connection(0)->Push("notifyDevice", R"({"action":"restrict"})");
  auto second = WaitForConnection(1);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(WaitForLog("Verifier db ready"));
  EXPECT_TRUE(source_->Connection(0)->closed());
  ASSERT_TRUE(flags_.Wait(utils::kDeviceStatusReady, true, nullptr, 5000ms));
  ASSERT_TRUE(Live());
  const auto sent = Channels(second->Sent());
  EXPECT_FALSE(Contains(sent, "deviceMetaKey"));  // the key is held
  EXPECT_TRUE(Contains(sent, "deviceStatus"));
  EXPECT_EQ(verifier_opened_, 1);
  // A session that was live is followed by no back-off.
  const std::string log = ServiceLog();
  const size_t next_sleep = log.find("msg=\"sleep ", live_at);
  ASSERT_NE(next_sleep, std::string::npos) << log;
  EXPECT_TRUE(log.substr(next_sleep).starts_with("msg=\"sleep 0s\"")) << log.substr(next_sleep, 40);
}

TEST_F(SupervisorTest, FailedDialsBackOffOneThreeSevenThenTenUnits) {
  Install("init");
  source_->FailNext(6);
  source_->Respond(AnsweringCloud("approved"));
  Start();
  ASSERT_TRUE(Live(10s));
  const auto dials = source_->Dials();
  ASSERT_EQ(dials.size(), 7u);
  const int expected_units[] = {1, 3, 7, 10, 10, 10};
  for (size_t i = 0; i < 6; ++i) {
    const auto gap = dials[i + 1] - dials[i];
    EXPECT_GE(gap, kUnit * expected_units[i] - 5ms) << i;
    // The chosen wait is in the log below; this bounds how late the dial after it came (a
    // sanitized build under load needs some units of room).
    EXPECT_LT(gap, kUnit * expected_units[i] + kUnit * 5) << i;
  }
  const std::string log = ServiceLog();
  size_t at = 0;
  for (const char* sleep : {"sleep 0s", "sleep 1s", "sleep 3s", "sleep 7s", "sleep 10s", "sleep 10s", "sleep 10s"}) {
    at = log.find(sleep, at);
    ASSERT_NE(at, std::string::npos) << sleep;
    ++at;
  }
  // One warning for the outage, not one for each of its six failed dials.
  size_t warnings = 0;
  for (size_t found = log.find("level=warning msg=\"create connection failed: dial tcp: connection refused\"");
       found != std::string::npos; found = log.find("level=warning msg=\"create connection failed", found + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << log;
}

TEST_F(SupervisorTest, BackoffUnitsGrowToTen) {
  const int want[] = {0, 1, 3, 7, 10, 10, 10};
  for (int fails = 0; fails < 7; ++fails) EXPECT_EQ(BackoffUnits(fails), want[fails]) << fails;
  EXPECT_EQ(BackoffUnits(1000), 10);
  EXPECT_EQ(BackoffUnits(-1), 0);
}

// The back-off waits on the helper's clock: after three failures in a row the dial comes once
// seven seconds have passed on it and not before, and the stop ends the wait with no time passing.
TEST_F(SupervisorTest, TheBackoffWaitsOnTheClock) {
  constexpr auto kNotYet = 200ms;
  base::ManualTime time;
  base::Signal stop;
  ConversationHelper helper{source_, conversation_, stop, Backoff(base::Clock::Manual(time)), detached_};
  const base::Signal cancel;
  // One attempt on a thread of its own after `failures` failures in a row; `ended` fires after it.
  const auto attempt = [&](int failures, base::Signal& ended) {
    helper.backoff().Succeeded();
    for (int i = 0; i < failures; ++i) helper.backoff().Failed();
    return std::thread([&] {
      EXPECT_OK(helper.ResetConnectionWithBackoff(cancel));
      ended.Fire();
    });
  };

  base::Signal dialled;
  std::thread dialling = attempt(3, dialled);
  EXPECT_TRUE(time.AwaitWaiters(1, 5s)) << "no back-off before the dial";
  time.Advance(7s - 1ms);
  EXPECT_FALSE(source_->WaitForDials(1, kNotYet)) << "dialled before the back-off had passed";
  time.Advance(1ms);
  EXPECT_TRUE(source_->WaitForDials(1, 5s));
  dialling.join();
  helper.Close();

  base::Signal stopped;
  std::thread waiting = attempt(4, stopped);
  EXPECT_TRUE(time.AwaitWaiters(1, 5s)) << "no back-off before the dial";
  stop.Fire();
  EXPECT_TRUE(stopped.WaitFor(5s)) << "the stop did not end the back-off";
  time.Advance(24h);  // ends a back-off that (wrongly) outlived the stop, so that the join returns
  waiting.join();
  EXPECT_EQ(source_->Dials().size(), 1u);
}

// A cloud that refuses the dial and asks for two minutes gets them, not the back-off's second.
TEST_F(SupervisorTest, ABusyCloudsRetryAfterHoldsTheNextDialBack) {
  base::ManualTime time;
  const base::Signal stop;
  ConversationHelper helper{source_, conversation_, stop, Backoff(base::Clock::Manual(time)), detached_};
  source_->FailNext(1, base::Error::WithDetail("dial: 503 Service Unavailable", websocket::PeerAskedToWait{120s}));
  const base::Signal cancel;
  auto refused = helper.ResetConnectionWithBackoff(cancel);
  ASSERT_FALSE(refused.has_value());
  helper.backoff().Failed();

  std::thread dialling([&] { EXPECT_OK(helper.ResetConnectionWithBackoff(cancel)); });
  EXPECT_TRUE(time.AwaitWaiters(1, 5s));
  time.Advance(120s - 1ms);
  EXPECT_FALSE(source_->WaitForDials(2, 200ms)) << "dialled before the asked wait had passed";
  time.Advance(1ms);
  EXPECT_TRUE(source_->WaitForDials(2, 5s));
  dialling.join();
  helper.Close();
  EXPECT_TRUE(Logged("sleep 120s"));
}

TEST_F(SupervisorTest, ASilentCloudFailsTheStartUpPhaseAndIsRetriedWithBackoff) {
  Install("init");
  source_->Respond(Cloud("", ""));
  Start();
  ASSERT_TRUE(WaitForConnection(1));
  EXPECT_TRUE(Logged("level=error msg=\"getInitInfo failed: master key is not ready in time\""));
  EXPECT_TRUE(source_->Connection(0)->closed());
  EXPECT_TRUE(Logged("sleep 1s"));
  EXPECT_FALSE(flags_.Get(utils::kConnected));
  EXPECT_LT(Stop(), kStopBound);
}

// A cloud thread whose start-up waits are on a manual clock, with their shipped length.
class SupervisorOnAManualClockTest : public SupervisorTest {
 protected:
  base::ManualTime time_;
  CloudSupervisor manual_{Parts(), CloudTimings{.clock = base::Clock::Manual(time_)}};
};

// With the cloud silent, the start-up phase gives up once its one wait has spent 30 seconds
// on the clock, and not a millisecond earlier.
TEST_F(SupervisorOnAManualClockTest, TheStartUpWaitsOnTheClock) {
  constexpr auto kGiveUp = "getInitInfo failed: master key is not ready in time";
  Install("init");
  source_->Respond(Cloud("", ""));
  Start(manual_);
  ASSERT_TRUE(WaitForConnection(0));
  ASSERT_TRUE(time_.AwaitWaiters(1, 5s)) << "no start-up wait in progress";
  time_.Advance(30s - 1ms);
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(Logged(kGiveUp)) << "gave up before its 30 seconds";
  ASSERT_TRUE(time_.AwaitWaiters(1, 5s)) << "the start-up wait ended early";
  time_.Advance(1ms);
  EXPECT_TRUE(WaitForLog(kGiveUp));
  EXPECT_EQ(time_.Elapsed(), 30s);
  EXPECT_LT(Stop(), kStopBound);
}

TEST_F(SupervisorTest, ARestrictedDeviceStaysLiveAfterATimedOutStartUp) {
  Install("restricted");
  source_->Respond(Cloud(R"({"key":"c2VhbGVk"})", ""));
  Start();
  ASSERT_TRUE(Live());
  EXPECT_TRUE(Logged("level=warning msg=\"getInitInfo failed: device status is not ready in time\""));
  auto conn = source_->Connection(0);
  conn->Push("notifyDevice", R"({"action":"fullsync"})");  // the restricted table carries the sync service
  ASSERT_TRUE(WaitForLog("Handle message 'notifyDevice' done"));
  EXPECT_EQ(sync_.calls(), (std::vector<bool>{false}));
  conn->Push("command", R"({"uuid":"1"})");  // only an approved device takes commands
  ASSERT_TRUE(WaitForLog("Handle message 'command' done"));
  EXPECT_EQ(source_->Dials().size(), 1u);
}

// A cloud, or a balancer in front of it, that accepts each connection and drops it at once:
// whatever the status, a session that never went live is a failed attempt.
class DroppingCloudTest : public SupervisorTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DroppingCloudTest, SessionsDroppedBeforeTheyAreLiveBackOffLikeFailedDials) {
  Install(GetParam());
  source_->Respond([](const protocol::Message&, FakeConnection& conn) { conn.Close(); });
  Start();
  ASSERT_TRUE(source_->WaitForDials(5, 10s));
  const auto dials = source_->Dials();
  const int expected_units[] = {1, 3, 7, 10};
  for (size_t i = 0; i < 4; ++i) EXPECT_GE(dials[i + 1] - dials[i], kUnit * expected_units[i] - 5ms) << i;
  // The waits the loop chose, in order (the gaps above also hold each session's own time).
  const std::string log = ServiceLog();
  size_t at = 0;
  for (const char* sleep : {"sleep 0s\"", "sleep 1s\"", "sleep 3s\"", "sleep 7s\"", "sleep 10s\""}) {
    const size_t next = log.find("msg=\"sleep ", at);
    ASSERT_NE(next, std::string::npos) << log;
    EXPECT_EQ(log.compare(next + 5, std::strlen(sleep), sleep), 0) << log.substr(next, 20);
    at = next + 1;
  }
  EXPECT_FALSE(flags_.Get(utils::kConnected));
  EXPECT_LT(Stop(), kStopBound);
}

INSTANTIATE_TEST_SUITE_P(Statuses, DroppingCloudTest, ::testing::Values("approved", "restricted"),
                         [](const auto& info) { return std::string(info.param); });

struct LeavingCase {
  std::string_view name;
  std::string_view status;      // the cloud's answer in the start-up phase
  std::string_view error_body;  // an "error" the cloud pushes once the session is live, if any
  std::string_view stored;
};

const LeavingCase kLeavingCases[] = {
    {"ConsoleRemovedInTheStartUpPhase", "console-removed", "", "removed"},
    {"ErrorCode3WhileLive", "approved", R"({"code":3})", "removed"},
    {"ErrorCode4WhileLive", "approved", R"({"code":4})", "device_uuid_duplicated"},
};

class LeavingTheTenantTest : public SupervisorTest, public ::testing::WithParamInterface<LeavingCase> {};

TEST_P(LeavingTheTenantTest, HandsBackEndsTheThreadAndNothingReconnects) {
  const LeavingCase& c = GetParam();
  Install("init");
  // The answers stand before the start: a first dial before them would meet a silent cloud,
  // fail its start-up phase and dial again.
  source_->Respond(AnsweringCloud(c.status));
  Start();
  if (!c.error_body.empty()) {
    ASSERT_TRUE(Live());
    source_->Connection(0)->Push("error", std::string(c.error_body));
  }
  ASSERT_TRUE(WaitForLog(fmt::format("deviceStatus go into {}, break", c.stored))) << ServiceLog();
  std::this_thread::sleep_for(kUnit * 3);
  EXPECT_EQ(source_->Dials().size(), 1u);
  EXPECT_EQ(held_status_.GetDeviceStatus(), c.stored);
  EXPECT_FALSE(flags_.Get(utils::kConnected));
  EXPECT_LT(Stop(), kStopBound);
  EXPECT_EQ(journal_, (std::vector<std::string>{"record", "quit", "clean"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, LeavingTheTenantTest, ::testing::ValuesIn(kLeavingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupervisorTest, TheSessionLingeringAfterARemovalObeysNothing) {
  Install("init");
  source_->Respond(AnsweringCloud("console-removed"));
  Start();
  ASSERT_TRUE(WaitForLog("deviceStatus go into removed, break")) << ServiceLog();
  auto conn = source_->Connection(0);
  ASSERT_FALSE(conn->closed());  // the session runs on until its connection ends
  const std::vector<std::string> handed_back = journal_;
  conn->Push("deviceStatus", R"({"status":"updated"})");
  conn->Push("error", R"({"code":5})");
  conn->Push("notifyDevice", R"({"action":"approve"})");
  ASSERT_TRUE(WaitForLog("Handle message 'notifyDevice' done"));
  EXPECT_EQ(held_status_.GetDeviceStatus(), "removed");
  EXPECT_EQ(journal_, handed_back);
  EXPECT_FALSE(conn->closed());
  EXPECT_LT(Stop(), kStopBound);
}

// Threads that cannot be started (the process or the system is out of them) fail the attempt
// that wanted them; the back-off tries again, and the process lives on.
struct ThreadCase {
  const char* thread;
  const char* logged;
  size_t dials;  // until the session is live
};

const ThreadCase kThreadCases[] = {
    {"z7-cloud-loop", "level=error msg=\"cloud thread not started: unable to start thread z7-cloud-loop: ", 1},
    {"z7-reporter", "level=error msg=\"session not started: unable to start thread z7-reporter: ", 2},
    {"z7-uploader", "level=error msg=\"session not started: unable to start thread z7-uploader: ", 2},
    {"z7-conv-sender", "level=error msg=\"conversation ended: unable to start thread z7-conv-sender: ", 2},
};

class ThreadStartTest : public SupervisorTest, public ::testing::WithParamInterface<ThreadCase> {};

TEST_P(ThreadStartTest, AThreadThatCannotStartFailsOnlyItsAttempt) {
  const ThreadCase& c = GetParam();
  Install("approved");
  FailStarts({c.thread});
  source_->Respond(AnsweringCloud("approved"));
  const auto started = Clock::now();
  Start();
  ASSERT_TRUE(Live(10s)) << ServiceLog();
  EXPECT_TRUE(Logged(c.logged)) << ServiceLog();
  const auto dials = source_->Dials();
  ASSERT_EQ(dials.size(), c.dials);
  // One back-off unit after the failure: the loop's own retry, or the failed session's.
  const auto before_last = dials.size() > 1 ? dials[dials.size() - 2] : started;
  EXPECT_GE(dials.back() - before_last, kUnit - 5ms);
  if (c.dials > 1) {
    EXPECT_TRUE(source_->Connection(0)->closed());
  }
  EXPECT_LT(Stop(), kStopBound);
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadStartTest, ::testing::ValuesIn(kThreadCases), [](const auto& info) {
  std::string name = info.param.thread;
  std::erase(name, '-');
  return name;
});

TEST_F(SupervisorTest, TheFirstStartAfterInstallationSendsOneStatusAndOneInfoAndEnds) {
  Install("reboot_needed");
  source_->Respond(AnsweringCloud("approved"));
  Start();
  ASSERT_TRUE(source_->WaitForDials(1, 5s));
  std::shared_ptr<FakeConnection> conn;
  for (int i = 0; i < 200 && (conn == nullptr || conn->Sent().size() < 2); ++i) {
    conn = source_->Connection(0);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(conn, nullptr);
  std::this_thread::sleep_for(kUnit * 3);
  EXPECT_EQ(Channels(conn->Sent()), (std::vector<std::string>{"systemStatus", "systemInfo"}));
  EXPECT_EQ(source_->Dials().size(), 1u);
  EXPECT_EQ(first_start_reported_.load(), 1);
  EXPECT_FALSE(conn->closed());  // kept until the stop
  EXPECT_LT(Stop(), kStopBound);
  EXPECT_TRUE(conn->closed());
}

TEST_F(SupervisorTest, TheSignInComponentKeepsTheAgentOffline) {
  Install("approved");
  flags_.set(true, {utils::kOfflineOnRequest});
  source_->Respond(AnsweringCloud("approved"));
  Start();
  ASSERT_TRUE(WaitForLog("DisconnectedMock set, don't connect"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(source_->Dials().empty());
  const std::string log = ServiceLog();
  const size_t said = log.find("DisconnectedMock set, don't connect");
  EXPECT_EQ(log.find("DisconnectedMock set, don't connect", said + 1), std::string::npos)
      << "said once, then waited: " << log;
  // Put back on, it dials at once: the wait ends with the change, not at the next look.
  const auto back_on = std::chrono::steady_clock::now();
  flags_.set(false, {utils::kOfflineOnRequest});
  ASSERT_TRUE(source_->WaitForDials(1, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - back_on, 500ms);
  EXPECT_TRUE(Live());
}

TEST_F(SupervisorTest, ADialThatFinishesAfterTheStopClosesWhatItGot) {
  Install("approved");
  source_->Hang();
  Start();
  ASSERT_TRUE(source_->WaitForDials(1, 5s));
  EXPECT_LT(Stop(), 200ms);
  // The process must not exit normally while the dial runs on.
  EXPECT_FALSE(detached_.WaitUntil(base::Deadline::In(0ms)));
  source_->Release();
  EXPECT_TRUE(detached_.WaitUntil(base::Deadline::In(5s)));
  std::shared_ptr<FakeConnection> late;
  for (int i = 0; i < 200 && (late == nullptr || !late->closed()); ++i) {
    late = source_->Connection(0);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(late->closed());
  EXPECT_TRUE(late->Sent().empty());
}

struct StopCase {
  std::string_view moment;
  std::function<void(SupervisorTest&)> reach;
};

const StopCase kStopCases[] = {
    {"BackoffWait",
     [](SupervisorTest& t) {
       t.source_->FailNext(100);
       ASSERT_TRUE(t.WaitForLog("sleep 7s"));
     }},
    {"Dial",
     [](SupervisorTest& t) {
       t.source_->Hang();
       ASSERT_TRUE(t.source_->WaitForDials(1, 5s));
     }},
    {"StartUpPhase",
     [](SupervisorTest& t) {
       t.source_->Respond(Cloud("", ""));
       ASSERT_TRUE(t.source_->WaitForDials(1, 5s));
     }},
    {"LiveSession",
     [](SupervisorTest& t) {
       t.source_->Respond(AnsweringCloud("approved"));
       ASSERT_TRUE(t.Live());
     }},
};

class StopTest : public SupervisorTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, EndsWithinTheBound) {
  Install("init");
  Start();
  GetParam().reach(*this);
  EXPECT_LT(Stop(), 200ms);
  EXPECT_TRUE(WaitForLog("[websocketThreads] stopped"));
  source_->Release();  // a dial still hanging ends now and closes what it got
}

INSTANTIATE_TEST_SUITE_P(Moments, StopTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.moment); });

}  // namespace
}  // namespace z7::service
