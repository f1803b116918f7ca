// The agent executable against the test cloud: the first start after installation, the
// start-up phase of a session, the cloud's device control, back-off, activity upload and
// status reports, each under its own system root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"
#include <nlohmann/json.hpp>

#include "lib/crypto/master_key_at_rest.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/identity/identity.h"
#include "lib/service/service_host.h"
#include "test/agent_with_cloud_test.h"
#include "test/support/announced_waits.h"
#include "test/support/connect_proxy.h"
#include "test/support/datagram_socket.h"
#include "test/support/pc_fixture.h"
#include "test/support/system_root_of.h"

namespace z7 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ReadFile;
using Clock = std::chrono::steady_clock;

class CloudSessionTest : public testing::AgentWithCloudTest {
 protected:
  std::string Status() const { return ReadFile(root_.DataPath("device_status")); }
  // Stops the agent, which must exit 0; how long that took.
  Clock::duration TimedStop() {
    const auto start = Clock::now();
    EXPECT_EQ(Stop(), 0);
    return Clock::now() - start;
  }
  // Every frame the agent sends within the time, as channel names.
  std::vector<std::string> ChannelsWithin(std::chrono::milliseconds window) {
    std::vector<std::string> channels;
    const auto deadline = Clock::now() + window;
    while (Clock::now() < deadline) {
      auto frame = cloud_->Receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!frame) break;
      channels.push_back(json::parse(*frame)["channel"]);
    }
    return channels;
  }
};

TEST_F(CloudSessionTest, TheFirstStartAfterInstallationReportsOnceAndEnds) {
  Install("newly_installed");
  AnswerStartUp("approved");
  Start();
  ASSERT_OK(cloud_->WaitForDevice(15s)) << ServiceLog();
  EXPECT_EQ(ChannelsWithin(3s), (std::vector<std::string>{"systemStatus", "systemInfo"})) << ServiceLog();
  EXPECT_FALSE(agent_->ThreadNames().contains("z7-cloud-loop"));
  EXPECT_EQ(cloud_->accepted(), 1);
  EXPECT_EQ(Status(), "reboot_needed");
  // From a terminal nobody would start it again: it says so and waits.
  EXPECT_TRUE(LogSays("start the agent again to begin its sessions")) << ServiceLog();
  EXPECT_TRUE(agent_->Running());
  EXPECT_LT(TimedStop(), testing::kStopBound);
  EXPECT_EQ(Status(), "init");
}

// Under systemd the first start ends itself once it has reported, with the status that the
// unit restarts, and the next start begins the sessions.
TEST_F(CloudSessionTest, UnderSystemdTheFirstStartRestartsItselfOnceItHasReported) {
  Install("newly_installed");
  AnswerStartUp("approved");
  const std::string notify_path = root_.Path("notify.sock");
  const int notify = testing::BindDatagramSocket(notify_path);
  ASSERT_GE(notify, 0);
  Start(1, {{"NOTIFY_SOCKET", notify_path}});
  ASSERT_OK(cloud_->WaitForDevice(15s)) << ServiceLog();
  EXPECT_EQ(agent_->WaitExit(15s), service::kExitRestart) << ServiceLog();
  ::close(notify);
  EXPECT_EQ(ChannelsWithin(1s), (std::vector<std::string>{"systemStatus", "systemInfo"})) << ServiceLog();
  EXPECT_TRUE(LogSays("the agent restarts to begin its sessions", 0ms)) << ServiceLog();
  EXPECT_EQ(Status(), "init");

  Start();
  EXPECT_TRUE(LogSays("msg=\"Verifier db ready\"")) << ServiceLog();
  EXPECT_LT(TimedStop(), testing::kStopBound);
}

TEST_F(CloudSessionTest, AStartUpPhaseOpensTheStoresAndReachesApproved) {
  Install("init");
  AnswerStartUp("updated");
  Start();
  ASSERT_OK(cloud_->WaitForDevice(15s)) << ServiceLog();
  ASSERT_TRUE(LogSays("msg=\"master key ready\"")) << ServiceLog();
  ASSERT_TRUE(LogSays("msg=\"Verifier db ready\""));
  auto activities = Next("log");
  ASSERT_OK(activities) << ServiceLog();
  std::vector<std::string> events;
  for (const auto& a : *activities) events.push_back(a["event"]);
  ASSERT_EQ(events.size(), 2u) << activities->dump();
  EXPECT_TRUE(events[0].starts_with("Agent on ") &&
              events[0].ends_with(" has been upgraded to " + std::string(identity::kAgentVersion) + " successfully."))
      << events[0];
  EXPECT_TRUE(events[1].ends_with(" has been taken over by Z7 Identity successfully.")) << events[1];
  EXPECT_EQ(Status(), "approved");
  EXPECT_EQ(ReadFile(root_.DataPath("agent_version")), identity::kAgentVersion);
  EXPECT_NE(ReadFile(root_.DataPath("data/verifier.db")).substr(0, 15), "SQLite format 3");

  // Pushes of the status after the start-up phase change nothing.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(Send("deviceStatus", R"({"status":"removed"})"));
  ASSERT_TRUE(Send("surprise", R"({"x":1})"));  // unknown channels are dropped, the session goes on
  ASSERT_TRUE(Send("command", R"({"uuid":"c1"})"));
  ASSERT_TRUE(LogSays("msg=\"Handle message 'command' done\""));
  EXPECT_EQ(Status(), "approved");
  EXPECT_NE(ServiceLog().find("level=warning msg=\"Unknown message 'surprise'\""), std::string::npos);
  EXPECT_EQ(cloud_->accepted(), 1);
  EXPECT_LT(TimedStop(), testing::kStopBound);
}

TEST_F(CloudSessionTest, RemovalHandsThePCBackWipesTheStoresAndNeverReconnects) {
  struct Case {
    const char* how;
    std::string status_reply;
    std::string error_body;  // sent once live; empty for none
    std::string stored;
  };
  const Case cases[] = {
      {"console-removed", "console-removed", "", "removed"},
      {"error code 3", "non-updated", R"({"code":3,"message":"removed"})", "removed"},
      {"error code 4", "non-updated", R"({"code":4})", "device_uuid_duplicated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    agent_.reset();
    std::filesystem::remove_all(root_.path() + "/var");
    ReplaceCloud();
    Install("approved");
    // An administrator the directory took over (disabled while managed), and a user row.
    root_.Write("etc/passwd", ReadFile(root_.Path("etc/passwd")) + "ann:x:1000:1000::/home/ann:/bin/sh\n");
    root_.Write("etc/group", "root:x:0:\nsudo:x:27:ann\nusers:x:100:\n");
    root_.Write("etc/shadow", "root:*:19000:0:99999:7:::\nann:!$6$salt$hash:19000:0:99999:7::1:\n");
    {
      db::randomDb random_db{testing::DataFolderOf(root_)};
      ASSERT_OK(random_db.InitWithPath(root_.DataPath("random.db")));
      const db::RandomDbUserCtx row{"u-ann", "ann", "Ann", false, "sha256-salt-password", "", 0};
      ASSERT_OK(random_db.InsertUser(std::span(&row, 1)));
    }
    AnswerStartUp(c.status_reply);
    Start(10);
    ASSERT_OK(cloud_->WaitForDevice(15s)) << ServiceLog();
    if (!c.error_body.empty()) {
      ASSERT_TRUE(LogSays("msg=\"Verifier db ready\""));
      EXPECT_TRUE(std::filesystem::exists(root_.DataPath(crypto::kSealedMasterKeyFile)));
      ASSERT_TRUE(testing::WaitForText(root_.DataPath("device_status"), "approved", 15s));
      std::this_thread::sleep_for(200ms);
      ASSERT_TRUE(Send("error", c.error_body));
    }
    ASSERT_TRUE(LogSays("deviceStatus go into " + c.stored + ", break")) << ServiceLog();
    EXPECT_EQ(Status(), c.stored);
    EXPECT_FALSE(std::filesystem::exists(root_.DataPath("data/verifier.db")));
    EXPECT_FALSE(std::filesystem::exists(root_.DataPath(crypto::kSealedMasterKeyFile)));
    // Handed back: the administrator signs in again, and the directory's users are forgotten.
    EXPECT_NE(ReadFile(root_.Path("etc/shadow")).find("\nann:$6$salt$hash:"), std::string::npos)
        << ReadFile(root_.Path("etc/shadow"));
    {
      db::randomDb random_db{testing::DataFolderOf(root_)};
      ASSERT_OK(random_db.InitWithPath(root_.DataPath("random.db")));
      auto row = random_db.GetUser("u-ann", "");
      ASSERT_FALSE(row.has_value()) << "the directory's user is still in the random-key store";
      EXPECT_TRUE(row.error().Is(db::ErrUserNotFound())) << row.error().message();
    }
    EXPECT_FALSE(std::filesystem::exists(root_.DataPath("hand_back")));  // nothing left to finish
    std::this_thread::sleep_for(1s);                                     // ten back-off seconds at this scale
    EXPECT_EQ(cloud_->accepted(), 1);
    EXPECT_LT(TimedStop(), testing::kStopBound);
  }
}

// The start-up tables carry no synchronisation service, even once the verifier store is open.
TEST_F(CloudSessionTest, AFullSyncDuringTheStartUpPhaseIsRefused) {
  Install("approved");
  cloud_->AnswerOn("deviceMetaKey", testing::MetaKeyBody(secrets_));  // the status is not answered
  Start(10);
  ASSERT_OK(cloud_->WaitForDevice(15s)) << ServiceLog();
  ASSERT_OK(Next("deviceStatus")) << ServiceLog();  // asked after the store opened
  ASSERT_TRUE(LogSays("msg=\"Verifier db ready\""));
  ASSERT_TRUE(Send("notifyDevice", R"({"action":"fullsync"})"));
  ASSERT_TRUE(LogSays("level=warning msg=\"verifier DB not ready, no fullsync\"")) << ServiceLog();
  EXPECT_FALSE(Next("user", 1s).has_value()) << "a synchronisation asked the directory";
  EXPECT_LT(TimedStop(), testing::kStopBound);
}

// A cloud that takes the connection and never answers the TLS handshake: the dial is
// abandoned at the stop, and the process ends at once and cleanly all the same.
TEST_F(CloudSessionTest, AStopDuringAHangingHandshakeEndsTheProcessCleanly) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // the kernel accepts; nobody ever speaks TLS
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Install("approved", "localhost:" + std::to_string(ntohs(address.sin_port)));
  Start(10);
  ASSERT_TRUE(LogSays("msg=\"connect to server 'localhost:")) << ServiceLog();
  std::this_thread::sleep_for(300ms);  // inside the handshake
  EXPECT_LT(TimedStop(), 2s);
  ::close(listener);
}

// The waits spread around 1, 3, 7 and 10 seconds; the first attempt of the start waits none.
TEST_F(CloudSessionTest, FailedDialsBackOffAndAStopCutsTheWaitShort) {
  Install("approved", "localhost:1");  // nothing listens there
  Start(10);
  std::vector<double> waits;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       waits.size() < 6 && std::chrono::steady_clock::now() < until; waits = testing::AnnouncedWaits(ServiceLog())) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(waits.size(), 6u) << ServiceLog();
  EXPECT_EQ(waits[0], 0);
  for (int failures = 1; failures < 6; ++failures) {
    EXPECT_TRUE(testing::WithinFleetSpread(waits[failures], failures)) << failures << ": " << waits[failures];
  }
  EXPECT_NE(ServiceLog().find("level=warning msg=\"create connection failed: "), std::string::npos);
  EXPECT_LT(TimedStop(), 2s);
}

TEST_F(CloudSessionTest, TheAgentAnswersTheCloudsPings) {
  Install("approved");
  AnswerStartUp("approved");
  Start();
  ASSERT_OK(cloud_->WaitForDevice(15s)) << ServiceLog();
  ASSERT_OK(Next("systemInfo")) << ServiceLog();
  for (int ping = 0; ping < 3; ++ping) EXPECT_TRUE(cloud_->PingAnswered(5s)) << "ping " << ping;
  EXPECT_LT(TimedStop(), testing::kStopBound);
}

// The path to the cloud falls silent (a NAT forgets the connection): the agent's pings go
// unanswered, the session ends within three ping intervals, and a new connection takes over.
TEST_F(CloudSessionTest, ASessionWhosePathFallsSilentEndsWithinThreePingIntervals) {
  testing::ConnectProxy proxy;
  Install("approved");
  root_.WriteData("ping_interval_seconds", "1");
  AnswerStartUp("approved");
  Start(10, {{"https_proxy", "http://" + proxy.address()}});
  ASSERT_OK(cloud_->WaitForDevice(15s)) << ServiceLog();
  ASSERT_OK(Next("systemInfo")) << ServiceLog();
  proxy.SilenceOpenTunnels();
  const auto silenced = Clock::now();
  ASSERT_TRUE(LogSays("the peer answered none of 2 pings sent 1000 ms apart", 10s)) << ServiceLog();
  EXPECT_LT(Clock::now() - silenced, 3s + 500ms);
  ASSERT_OK(cloud_->WaitForDevice(15s)) << ServiceLog();
  EXPECT_EQ(proxy.requests().size(), 2u);
  EXPECT_LT(TimedStop(), testing::kStopBound);
}

struct BusyCloudCase {
  const char* name;
  std::chrono::seconds retryAfter;
  double shortest_s, longest_s;  // the wait announced after the refusal
};

class BusyCloudTest : public CloudSessionTest, public ::testing::WithParamInterface<BusyCloudCase> {};

// A cloud that sheds load with 503 and Retry-After is left alone that long (spread above it,
// bounded at ten minutes), and the refused dial counts as a failed one.
TEST_P(BusyCloudTest, RetryAfterHoldsTheNextDialBack) {
  const BusyCloudCase& c = GetParam();
  constexpr int kClockSpeed = 10;
  Install("approved");
  cloud_->ShedUpgrades(c.retryAfter);
  AnswerStartUp("approved");
  Start(kClockSpeed);
  ASSERT_TRUE(LogSays(fmt::format("retry after {} s", c.retryAfter.count()))) << ServiceLog();
  ASSERT_TRUE(LogSays("msg=\"sleep ", 5s));
  std::vector<double> waits;
  for (const auto until = Clock::now() + 5s; waits.size() < 2 && Clock::now() < until;
       waits = testing::AnnouncedWaits(ServiceLog())) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(waits.size(), 2u) << ServiceLog();
  EXPECT_GE(waits[1], c.shortest_s);
  EXPECT_LE(waits[1], c.longest_s);
  const auto held_back = std::chrono::duration<double>(c.shortest_s / kClockSpeed) - 300ms;
  std::this_thread::sleep_for(held_back);
  EXPECT_EQ(cloud_->shed(), 1) << "dialled again before the asked wait had passed";
  EXPECT_EQ(cloud_->accepted(), 0);
  EXPECT_LT(TimedStop(), testing::kStopBound);
}

const BusyCloudCase kBusyCloudCases[] = {
    {"ThirtySeconds", 30s, 30, 30 * (1 + service::kFleetSpread.around)},
    {"ADayIsBoundedToTenMinutes", 24h, 600, 600},
};

INSTANTIATE_TEST_SUITE_P(Cases, BusyCloudTest, ::testing::ValuesIn(kBusyCloudCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Once the cloud takes devices again the agent comes back on its own.
TEST_F(CloudSessionTest, AfterTheCloudStopsSheddingTheAgentComesBack) {
  Install("approved");
  cloud_->ShedUpgrades(2s);
  AnswerStartUp("approved");
  Start(10);
  ASSERT_TRUE(LogSays("retry after 2 s")) << ServiceLog();
  cloud_->ShedUpgrades(std::nullopt);
  ASSERT_OK(cloud_->WaitForDevice(15s)) << ServiceLog();
  EXPECT_GE(cloud_->shed(), 1);
  EXPECT_LT(TimedStop(), testing::kStopBound);
}

TEST_F(CloudSessionTest, ARestrictedDeviceWhoseStatusNeverComesStaysLive) {
  Install("restricted");
  cloud_->AnswerOn("deviceMetaKey", testing::MetaKeyBody(secrets_));
  Start(10);
  ASSERT_TRUE(LogSays("level=warning msg=\"getInitInfo failed: device status is not ready in time\"")) << ServiceLog();
  ASSERT_TRUE(Send("notifyDevice", R"({"action":"reboot"})"));
  ASSERT_TRUE(LogSays("msg=\"Unknown notify action: reboot\""));
  EXPECT_EQ(cloud_->accepted(), 1);
  EXPECT_EQ(Status(), "restricted");
  EXPECT_LT(TimedStop(), testing::kStopBound);
}

TEST_F(CloudSessionTest, CachedActivitiesGoUpInBatchesOfAHundredAPaceApart) {
  Install("approved");
  MarkOwnVersionInstalled();
  {
    db::activityDb cache{testing::DataFolderOf(root_)};
    ASSERT_OK(cache.InitWithPath(root_.DataPath("activity.db")));
    std::vector<db::ActivityCtx> cached;
    for (int i = 0; i < 250; ++i) {
      cached.push_back({0,
                        0,
                        {std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1704164645 + i)), {}},
                        "system",
                        "user_signed_out",
                        {"user" + std::to_string(i), "PC"}});
    }
    ASSERT_OK(cache.InsertActivityCache(cached));
  }
  AnswerStartUp("non-updated");
  Start(20);  // a pace of 3 seconds
  std::vector<size_t> sizes;
  std::vector<Clock::time_point> at;
  for (int batch = 0; batch < 3; ++batch) {
    auto body = Next("log", 20s);
    ASSERT_OK(body) << ServiceLog();
    at.push_back(Clock::now());
    sizes.push_back(body->size());
    if (batch == 0) {
      EXPECT_EQ((*body)[0]["event"], "user0 has been forced to sign out on PC.");
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_GE(at[1] - at[0], 2500ms);
  EXPECT_GE(at[2] - at[1], 2500ms);
  EXPECT_FALSE(Next("log", 4s).has_value());
  EXPECT_LT(TimedStop(), testing::kStopBound);
}

// A VM started without DMI or SMBIOS: the machine id names the device, the same at every
// start, and the system information leaves out what only the firmware tables hold.
TEST_F(CloudSessionTest, APCWithoutFirmwareTablesIsTheSameDeviceAndReportsWhatItHas) {
  Install("approved");
  std::filesystem::remove_all(root_.Path("sys/class/dmi"));
  std::filesystem::remove_all(root_.Path("sys/firmware/dmi"));
  root_.Write("etc/machine-id", "5d0c3b1e9a7f4c2d8e6b0a1f2c3d4e5f\n");
  const std::string machine_guid = "5d0c3b1e-9a7f-4c2d-8e6b-0a1f2c3d4e5f";
  root_.WriteData("device_signature", testing::StoredSignature({.product_uuid = machine_guid}));
  AnswerStartUp("approved");
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "next start");
    Start();
    auto user_info = cloud_->WaitForDevice(15s);
    ASSERT_OK(user_info) << ServiceLog();
    EXPECT_NE(user_info->find(machine_guid), std::string::npos) << *user_info;
    auto info = Next("systemInfo");
    ASSERT_OK(info) << ServiceLog();
    EXPECT_EQ((*info)["uuid"], "") << info->dump();
    EXPECT_EQ((*info)["serialNumber"], "") << info->dump();
    EXPECT_EQ((*info)["memory"], 8040656LL * 1024) << info->dump();
    EXPECT_EQ((*info)["cpuLogicalCores"], 2) << info->dump();
    EXPECT_LT(TimedStop(), testing::kStopBound);
    EXPECT_EQ(Status(), "approved") << "the device signature changed";
  }
}

TEST_F(CloudSessionTest, AReconnectedSessionSendsTheStatusOnlyWhenItChanged) {
  Install("approved");
  AnswerStartUp("approved");
  Start();
  ASSERT_OK(Next("systemInfo")) << ServiceLog();
  ASSERT_TRUE(LogSays("msg=\"Verifier db ready\""));
  ASSERT_TRUE(testing::WaitForText(root_.DataPath("log/service.log"), ">>> [systemStatus]", 5s));
  ChannelsWithin(1s);  // what the first session sent
  const size_t reconnected_at = ServiceLog().size();
  ASSERT_TRUE(Send("notifyDevice", R"({"action":"approve"})"));
  ASSERT_OK(cloud_->WaitForDevice(15s));
  ASSERT_OK(cloud_->WaitForDevice(15s));
  const auto channels = ChannelsWithin(3s);
  auto sent = [&](std::string_view channel) {
    return std::find(channels.begin(), channels.end(), channel) != channels.end();
  };
  EXPECT_TRUE(sent("systemInfo"));
  EXPECT_TRUE(sent("deviceStatus"));
  EXPECT_FALSE(sent("deviceMetaKey"));
  // The storage in use is that of the disk the test root is on, which other programs may fill
  // by more than the threshold between the sessions; the agent logs when that made it report.
  const bool storage_changed =
      ServiceLog().find("msg=\"storageUsage chagned from", reconnected_at) != std::string::npos;
  EXPECT_EQ(sent("systemStatus"), storage_changed) << ServiceLog().substr(reconnected_at);
  EXPECT_LT(TimedStop(), testing::kStopBound);
}

}  // namespace
}  // namespace z7
