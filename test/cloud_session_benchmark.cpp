// The agent executable against the test cloud: what an idle live session costs (CPU time per
// minute, resident memory), and whether 1,000 connect/drop cycles leave threads, descriptors
// and memory where they were.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "test/support/agent_process.h"
#include "test/support/build_tree.h"
#include "test/support/enrolled_device.h"
#include "test/support/pc_fixture.h"
#include "test/support/temp_root.h"
#include "test/support/test_cloud.h"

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
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++usage.fds;
  }
  return usage;
}

// An enrolled, approved PC whose agent is live with the test cloud.
class LiveAgent {
 public:
  explicit LiveAgent(int timescale) {
    root_.Write("ca.pem", pki_.ca_cert_pem);
    testing::WritePc(root_);
    testing::WriteInventory(root_);
    root_.Write("etc/passwd", "velmz7iaaccount:x:990:990::/nonexistent:/usr/sbin/nologin\n");
    testing::InstallEnrolledAgent(root_, secrets_, "approved", "localhost:" + std::to_string(cloud_.port()));
    root_.WriteData("agent_version", "1.0.0-00343");  // no upgrade activity of its own
    cloud_.AnswerOn("deviceMetaKey", testing::MetaKeyBody(secrets_));
    cloud_.AnswerOn("deviceStatus", R"({"status":"approved"})");
    agent_ = std::make_unique<testing::AgentProcess>(
        z7::testing::InBuildTree(Z7_AGENT_PATH), root_.path(),
        std::map<std::string, std::string>{{"SSL_CERT_FILE", root_.Path("ca.pem")},
                                           {"VELMZ7IA_TEST_TIMESCALE", std::to_string(timescale)}});
  }
  ~LiveAgent() {
    agent_->Signal(SIGTERM);
    agent_->WaitExit(5s);
  }
  // Waits for a connection whose start-up phase asked for the status (and got the answer).
  bool WaitLive() {
    if (!cloud_.WaitForDevice(15s)) return false;
    for (auto frame = cloud_.Receive(15s); frame; frame = cloud_.Receive(15s)) {
      if (nlohmann::json::parse(*frame)["channel"] == "deviceStatus") {
        std::this_thread::sleep_for(150ms);  // the answer is handled (status stored and synced) well within this
        return true;
      }
    }
    return false;
  }
  void Drain() {
    while (cloud_.Receive(0ms)) {
    }
  }
  pid_t pid() const { return agent_->pid(); }
  testing::TestCloud& cloud() { return cloud_; }

 private:
  testing::DeviceSecrets secrets_;
  testing::TestPki pki_ = testing::MakeTestPki({"localhost"});
  testing::TempRoot root_;
  testing::TestCloud cloud_{{pki_.server_cert_pem, pki_.server_key_pem, secrets_.device_key.public_key_pem}};
  std::unique_ptr<testing::AgentProcess> agent_;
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
    int done = 0;
    for (; done < cycles; ++done) {
      agent.cloud().Drop();
      if (!agent.WaitLive()) break;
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
    state.counters["ms_per_cycle"] =
        std::chrono::duration<double, std::milli>(elapsed).count() / std::max(done, 1);
    state.counters["threads_before"] = static_cast<double>(before.threads);
    state.counters["threads_after"] = static_cast<double>(after.threads);
    state.counters["fds_before"] = static_cast<double>(before.fds);
    state.counters["fds_after"] = static_cast<double>(after.fds);
    state.counters["rss_kb_before"] = static_cast<double>(before.rss_kb);
    state.counters["rss_kb_after"] = static_cast<double>(after.rss_kb);
  }
}
BENCHMARK(BM_ConnectDropCycles)->Arg(1000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace z7
