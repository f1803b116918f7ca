// Online sign-ins through the agent executable while it is busy with the cloud's slow work:
// idle, while a 10,000-user "user" reply with account changes is applied, and while a package
// download trickles in. Each sign-in is answered by the directory with a password the PC has
// never stored, so a sign-in that succeeds was decided by the directory's record, not by the
// store's fallback. Reports p50 and p99 of each phase, as the client sees them, and the ratio
// of each busy p99 to the idle one.
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lib/protocol/json_codec.h"
#include "test/support/agent_on_test_cloud.h"
#include "test/support/file_server.h"
#include "test/support/sign_in_client.h"
#include "test/support/test_cloud.h"
#include "test/support/user_reply.h"
#include "tools/signin/client/agent_client.h"

namespace z7 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// Users of the large reply that have a local account whose full name the reply changes.
constexpr int kUsersWithAccounts = 300;
constexpr int kReplyUsers = 10000;
constexpr int kIdleSignIns = 40;
constexpr int kDownloadSignIns = 40;

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

testing::LocalAccounts Accounts() {
  testing::LocalAccounts accounts{
      .passwd = std::string(testing::kRootAndServiceAccountPasswd) + "alice:x:1001:1001::/home/alice:/bin/bash\n",
      .shadow =
          "root:*:19000:0:99999:7:::\nvelmz7iaaccount:!:19000::::::\n"
          "alice:!:19000:0:99999:7:::\n",
      .group = "root:x:0:\nusers:x:100:alice\n"};
  for (int i = 0; i < kUsersWithAccounts; ++i) {
    accounts.passwd += fmt::format("user{0}:x:{1}:{1}::/home/user{0}:/bin/bash\n", i, 2000 + i);
    accounts.shadow += fmt::format("user{}:!:19000:0:99999:7:::\n", i);
  }
  return accounts;
}

class BusyAgent {
 public:
  BusyAgent() : pc_(secrets_, pki_, Accounts(), /*login_timeout_s=*/10) {}
  ~BusyAgent() { pc_.Stop(); }

  // Starts the agent and brings it live, with alice stored.
  std::string Start() {
    pc_.StoreUsers(std::span(&alice_, 1));
    pc_.root().WriteData("download_stall_seconds", "600");
    pc_.root().WriteData("download_min_rate", "1");
    pc_.Start();
    if (!pc_.Next("deviceMetaKey", 20s)) return "no master key request";
    if (!pc_.SendMasterKeyAndAnswerStartUp()) return "start-up unanswered";
    if (!pc_.Next("user")) return "no start-up synchronisation";
    if (!pc_.Send("user", testing::ReplyText({testing::DirectoryRecord(alice_)}, "ID"))) return "reply not sent";
    if (!pc_.LogSays("Apply message 'user' done")) return "start-up reply not applied";
    if (!pc_.ServesSignIns()) return "the socket does not serve";
    return {};
  }

  // One online sign-in of alice with a password only the directory's answer knows; its time
  // in milliseconds, or a negative number when it failed.
  double SignIn() {
    const std::string password = fmt::format("directory password {}", ++signIns_);
    const user::UserCtx record = testing::MakeUser("alice", password, fmt::format("{:08x}", signIns_));
    auto connection = signin::AgentClient::Connect({pc_.SocketPath(), 40s});
    if (!connection) return -1;
    const auto start = Clock::now();
    auto signed_in = std::async(std::launch::async, [&] { return (*connection)->SignIn("alice", password); });
    const bool answered =
        AskedForAlice() && pc_.Send("user", testing::ReplyText({testing::DirectoryRecord(record)}, "Username"));
    const bool succeeded = signed_in.get().has_value();
    return answered && succeeded ? Millis(Clock::now() - start).count() : -1;
  }

  // Waits for the sign-in's question to the directory. The agent asks on the same channel for
  // the users of its local accounts, which stay unanswered here.
  bool AskedForAlice() {
    while (auto asked = pc_.Next("user")) {
      const auto& users = (*asked)["users"];
      if ((*asked)["idType"] == "Username" && users.is_array() && users.size() == 1 && users[0]["id"] == "alice") {
        return true;
      }
    }
    return false;
  }

  int LogCount(std::string_view text) const { return pc_.LogCount(text); }
  std::string Log() const { return pc_.ServiceLog(); }
  bool Send(std::string_view channel, std::string_view body) { return pc_.Send(channel, body); }
  bool LogSays(std::string_view text, std::chrono::milliseconds timeout) { return pc_.LogSays(text, timeout); }

 private:
  testing::DeviceSecrets secrets_;
  testing::TestPki pki_ = testing::MakeTestPki({"localhost"});
  testing::AgentOnTestCloud pc_;
  const user::UserCtx alice_ = testing::MakeUser("alice", "the stored password", "0a0a");
  int signIns_ = 0;
};

void BM_OnlineSignInWhileBusy(benchmark::State& state) {
  for (auto _ : state) {
    BusyAgent agent;
    if (const std::string fault = agent.Start(); !fault.empty()) {
      state.SkipWithError(fault.c_str());
      return;
    }
    auto measure = [&](std::vector<double>& times, double took) {
      if (took < 0) {
        const std::string fault = fmt::format("sign-in {} of its phase failed\n{}", times.size() + 1, agent.Log());
        state.SkipWithError(fault.c_str());
      }
      times.push_back(took);
    };

    std::vector<double> idle;
    for (int i = 0; i < kIdleSignIns; ++i) measure(idle, agent.SignIn());

    // The reply's users 0 to kUsersWithAccounts-1 have accounts whose full name it sets.
    std::vector<double> during_reply;
    const int applied_before = agent.LogCount("Apply message 'user' done");
    const auto sent = Clock::now();
    agent.Send("user", protocol::Dump(testing::DirectoryReply(kReplyUsers)));
    while (agent.LogCount("Apply message 'user' done") == applied_before && Clock::now() - sent < 300s) {
      measure(during_reply, agent.SignIn());
    }
    const double apply_s = std::chrono::duration<double>(Clock::now() - sent).count();
    if (during_reply.size() < 5) {
      const std::string fault = fmt::format(
          "the reply was applied in {:.1f} s, before five sign-ins were measured ({})", apply_s, during_reply.size());
      state.SkipWithError(fault.c_str());
    }

    // A package that trickles in a byte every 100 ms, bounded only far beyond the measurement.
    testing::FileServer packages;
    packages.Serve("/agent.deb", {testing::FileServer::Kind::kTrickle, 200, std::string(64 * 1024, 'p')});
    agent.Send("deviceUpgrade", R"({"major":"1","minor":"0","hotfix":"0","build_number":"99999","url":")" +
                                    packages.base_url() + R"(/agent.deb","checksum":"00"})");
    if (!agent.LogSays("download from", 15s)) state.SkipWithError("the download did not start");
    std::vector<double> during_download;
    for (int i = 0; i < kDownloadSignIns; ++i) measure(during_download, agent.SignIn());
    if (agent.LogCount("Failed to update") > 0) state.SkipWithError("the download ended during the measurement");

    const double idle_p99 = Percentile(idle, 0.99);
    state.counters["idle_p50_ms"] = Percentile(idle, 0.5);
    state.counters["idle_p99_ms"] = idle_p99;
    state.counters["reply_p50_ms"] = Percentile(during_reply, 0.5);
    state.counters["reply_p99_ms"] = Percentile(during_reply, 0.99);
    state.counters["reply_sign_ins"] = static_cast<double>(during_reply.size());
    state.counters["reply_apply_s"] = apply_s;
    state.counters["download_p50_ms"] = Percentile(during_download, 0.5);
    state.counters["download_p99_ms"] = Percentile(during_download, 0.99);
    state.counters["reply_p99_to_idle_p99"] = Percentile(during_reply, 0.99) / idle_p99;
    state.counters["download_p99_to_idle_p99"] = Percentile(during_download, 0.99) / idle_p99;
  }
}
BENCHMARK(BM_OnlineSignInWhileBusy)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace z7
