// The agent executable against the test cloud: what an idle live session costs (CPU time per
// minute, resident memory), whether 1,000 connect/drop cycles leave threads, descriptors and
// memory where they were, and the private memory of the agent without a session, with an idle
// one, and after a large "user" reply.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "lib/identity/identity.h"
#include "lib/protocol/json_codec.h"
#include "test/support/agent_on_test_cloud.h"
#include "test/support/agent_process.h"
#include "test/support/build_tree.h"
#include "test/support/enrolled_device.h"
#include "test/support/pc_fixture.h"
#include "test/support/temp_root.h"
#include "test/support/test_cloud.h"
#include "test/support/user_reply.h"

namespace z7 {
namespace {

using namespace std::chrono_literals;

struct Usage {
  double cpu_seconds = 0;
  long rss_kb = 0;
  long threads = 0;
  long fds = 0;
};

Usage Measure(pid_t pid) {
  Usage usage;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  usage.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) usage.rss_kb = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) usage.threads = std::stol(line.substr(8));
  }
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++usage.fds;
  }
  return usage;
}

const testing::LocalAccounts kServiceAccountOnly{
    .passwd = std::string(testing::kServiceAccountPasswdLine), .shadow = "", .group = ""};

// An enrolled, approved PC whose agent is live with the test cloud.
class LiveAgent {
 public:
  // With a `clock_speed` above 1, the agent on that faster clock.
  explicit LiveAgent(int clock_speed) {
    pc_.MarkOwnVersionInstalled();  // no upgrade activity of its own
    pc_.AnswerStartUp();
    pc_.Start(clock_speed);
  }
  ~LiveAgent() { pc_.Stop(); }
  // The answer to the status is handled (status stored, users synchronised) well within this;
  // nothing the cloud can see tells when.
  static constexpr auto kSettle = 150ms;
  // Waits for a connection whose start-up phase asked for the status (and got the answer).
  bool WaitStatusAsked() {
    if (!pc_.cloud().WaitForDevice(15s)) return false;
    for (auto frame = pc_.cloud().Receive(15s); frame; frame = pc_.cloud().Receive(15s)) {
      if (nlohmann::json::parse(*frame)["channel"] == "deviceStatus") return true;
    }
    return false;
  }
  bool WaitLive() {
    if (!WaitStatusAsked()) return false;
    std::this_thread::sleep_for(kSettle);
    return true;
  }
  int LogCount(std::string_view text) const { return pc_.LogCount(text); }
  void Drain() { pc_.Drain(); }
  pid_t pid() { return pc_.agent().pid(); }
  testing::TestCloud& cloud() { return pc_.cloud(); }

 private:
  testing::DeviceSecrets secrets_;
  testing::TestPki pki_ = testing::MakeTestPki({"localhost"});
  testing::AgentOnTestCloud pc_{secrets_, pki_, kServiceAccountOnly};
};

void BM_IdleLiveSession(benchmark::State& state) {
  const auto window = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    LiveAgent agent(1);
    if (!agent.WaitLive()) state.SkipWithError("the agent did not go live");
    std::this_thread::sleep_for(2s);  // let the first reports and the upload settle
    agent.Drain();
    const Usage before = Measure(agent.pid());
    std::this_thread::sleep_for(window);
    const Usage after = Measure(agent.pid());
    state.counters["cpu_ms_per_minute"] = (after.cpu_seconds - before.cpu_seconds) * 1000 * 60 / window.count();
    state.counters["rss_kb"] = static_cast<double>(after.rss_kb);
    state.counters["threads"] = static_cast<double>(after.threads);
  }
}
BENCHMARK(BM_IdleLiveSession)->Arg(30)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ConnectDropCycles(benchmark::State& state) {
  const int cycles = static_cast<int>(state.range(0));
  for (auto _ : state) {
    LiveAgent agent(100);  // a session dropped before it went live backs off 10 ms, not 1 s
    if (!agent.WaitLive()) state.SkipWithError("the agent did not go live");
    std::this_thread::sleep_for(1s);
    const Usage before = Measure(agent.pid());
    const auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double, std::milli> reconnecting{0};
    int done = 0;
    for (; done < cycles; ++done) {
      const auto dropped = std::chrono::steady_clock::now();
      agent.cloud().Drop();
      if (!agent.WaitStatusAsked()) break;
      reconnecting += std::chrono::steady_clock::now() - dropped;
      std::this_thread::sleep_for(LiveAgent::kSettle);
      // Resident memory along the way: growth that levels off is allocator arenas, not a leak.
      if ((done + 1) % 250 == 0) {
        state.counters["rss_kb_at_" + std::to_string(done + 1)] = static_cast<double>(Measure(agent.pid()).rss_kb);
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_for(1s);
    agent.Drain();
    const Usage after = Measure(agent.pid());
    if (done < cycles) state.SkipWithError("a reconnection did not come");
    state.counters["cycles"] = done;
    state.counters["ms_per_cycle"] = std::chrono::duration<double, std::milli>(elapsed).count() / std::max(done, 1);
    // A cycle is the agent's reconnection (noticing the drop, its back-off, the dial with TLS and
    // the signed upgrade, the start-up questions) and then the benchmark's own settling wait.
    state.counters["reconnect_ms_per_cycle"] = reconnecting.count() / std::max(done, 1);
    state.counters["settle_wait_ms_per_cycle"] = std::chrono::duration<double, std::milli>(LiveAgent::kSettle).count();
    // Drops that came before a session was live make the back-off climb (10 ms at this time scale).
    state.counters["sessions_dropped_before_live"] = agent.LogCount("session ended before it was live");
    state.counters["threads_before"] = static_cast<double>(before.threads);
    state.counters["threads_after"] = static_cast<double>(after.threads);
    state.counters["fds_before"] = static_cast<double>(before.fds);
    state.counters["fds_after"] = static_cast<double>(after.fds);
    state.counters["rss_kb_before"] = static_cast<double>(before.rss_kb);
    state.counters["rss_kb_after"] = static_cast<double>(after.rss_kb);
  }
}
BENCHMARK(BM_ConnectDropCycles)->Arg(1000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Private (anonymous) resident memory of the process: heap, thread stacks, allocator arenas.
long RssAnonKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return -1;
}

// A local port that refuses connections: bound, never listening, held while the object lives.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The agent's private memory: idle without a session (its cloud refuses connections), idle
// with a live session, right after a 10,000-user "user" reply has been handled, and a minute
// after that reply.
void BM_AgentAnonymousMemory(benchmark::State& state) {
  testing::DeviceSecrets secrets;
  const testing::TestPki pki = testing::MakeTestPki({"localhost"});
  const std::string reply = protocol::Dump(testing::DirectoryReply(10000));
  for (auto _ : state) {
    long no_session_kb = 0;
    {
      RefusingPort refusing;
      testing::AgentOnTestCloud offline(secrets, pki, kServiceAccountOnly);
      offline.root().WriteData("domain", "localhost:" + std::to_string(refusing.port()));
      offline.Start();
      if (!offline.LogSaysTimes("create connection failed", 1)) state.SkipWithError("the agent did not try its cloud");
      std::this_thread::sleep_for(5s);  // between attempts of the back-off (1 s, then 3 s)
      no_session_kb = RssAnonKb(offline.agent().pid());
      offline.Stop();
    }
    testing::AgentOnTestCloud live(secrets, pki, kServiceAccountOnly);
    live.AnswerStartUp();
    live.Start();
    if (!live.Next("deviceStatus")) state.SkipWithError("the agent did not go live");
    std::this_thread::sleep_for(2s);  // the first reports and the upload settle
    const long live_kb = RssAnonKb(live.agent().pid());
    live.Send("user", reply);
    if (!live.LogSaysTimes("Apply message 'user' done", 1, 120s)) state.SkipWithError("the reply was not handled");
    const long after_reply_kb = RssAnonKb(live.agent().pid());
    std::this_thread::sleep_for(60s);
    const long minute_later_kb = RssAnonKb(live.agent().pid());
    live.Stop();

    state.counters["rss_anon_kb_no_session"] = static_cast<double>(no_session_kb);
    state.counters["rss_anon_kb_live"] = static_cast<double>(live_kb);
    state.counters["rss_anon_kb_live_over_no_session"] = static_cast<double>(live_kb - no_session_kb);
    state.counters["rss_anon_kb_after_reply"] = static_cast<double>(after_reply_kb);
    state.counters["rss_anon_kb_minute_after_reply"] = static_cast<double>(minute_later_kb);
    state.counters["rss_anon_kb_kept_from_reply"] = static_cast<double>(minute_later_kb - live_kb);
  }
}
BENCHMARK(BM_AgentAnonymousMemory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace z7
