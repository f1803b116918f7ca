// One sign-in through pam_velmz7ia.so with the agent offline (answered from its verifier
// store), from pam_start to pam_end as a login program runs it, beside the client library
// alone. Reports p50 and p99 per run. PAM runs under libpam_wrapper, so the program starts
// itself again with the wrapper preloaded.
#include <security/pam_appl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/base/child_process.h"
#include "test/support/sign_in_client.h"
#include "test/support/build_tree.h"
#include "test/support/temp_root.h"
#include "tools/signin/client/agent_client.h"
#include "test/support/sign_in_test_agent.h"

namespace z7::signin {
namespace {

constexpr const char* kPassword = "correct horse battery staple";

int AnswerPassword(int count, const pam_message** messages, pam_response** responses, void*) {
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) answers[i].resp = strdup(kPassword);
  }
  *responses = answers;
  return PAM_SUCCESS;
}

class Percentiles {
 public:
  void Add(std::chrono::steady_clock::duration d) {
    ms_.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  void Report(benchmark::State& state, const std::string& prefix = "") {
    if (ms_.empty()) return;
    std::sort(ms_.begin(), ms_.end());
    state.counters[prefix + "p50_ms"] = ms_[ms_.size() / 2];
    state.counters[prefix + "p99_ms"] = ms_[std::min(ms_.size() - 1, ms_.size() * 99 / 100)];
    state.counters[prefix + "p99_to_p50"] = state.counters[prefix + "p99_ms"] / state.counters[prefix + "p50_ms"];
  }

 private:
  std::vector<double> ms_;
};

struct OfflineAgent {
  OfflineAgent() {
    // alice's local account, which her directory password opens.
    root.Write("etc/passwd", "root:x:0:0:root:/root:/bin/bash\nalice:x:1001:1001::/home/alice:/bin/sh\n");
    agent.Store(testing::MakeUser("alice", kPassword));
    agent.Start();
    root.Write("pam.d/velmz7ia-bench", "auth required " + z7::testing::InBuildTree(Z7_PAM_MODULE_PATH) + "\n");
    setenv("PAM_WRAPPER_SERVICE_DIR", root.Path("pam.d").c_str(), 1);
  }
  z7::testing::TempRoot root;
  testing::TestAgent agent{root};
};

void BM_PamSignInOffline(benchmark::State& state) {
  OfflineAgent offline;
  const pam_conv conversation{AnswerPassword, nullptr};
  Percentiles percentiles;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pam_handle_t* pamh = nullptr;
    int result = pam_start("velmz7ia-bench", "alice", &conversation, &pamh);
    if (result == PAM_SUCCESS) result = pam_authenticate(pamh, PAM_SILENT);
    pam_end(pamh, result);
    percentiles.Add(std::chrono::steady_clock::now() - start);
    if (result != PAM_SUCCESS) {
      state.SkipWithError(pam_strerror(nullptr, result));
      break;
    }
  }
  percentiles.Report(state);
}
BENCHMARK(BM_PamSignInOffline)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_ClientSignInOffline(benchmark::State& state) {
  OfflineAgent offline;
  Percentiles percentiles;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto client = AgentClient::Connect({offline.agent.socket_path()});
    auto user =
        client ? (*client)->SignIn("alice", kPassword) : base::Result<UserParameters>(base::Unexpected(client.error()));
    percentiles.Add(std::chrono::steady_clock::now() - start);
    if (!user) {
      state.SkipWithError(user.error().message().c_str());
      break;
    }
  }
  percentiles.Report(state);
}
BENCHMARK(BM_ClientSignInOffline)->Unit(benchmark::kMillisecond)->Iterations(300);

// What a login program that starts a process per sign-in (sshd, login, su) pays: a whole
// pamtester run through the module, beside the same run through pam_permit alone (loading
// libpam, the conversation, the process itself). Reports p50 of both and the module's cost
// above that floor.
void BM_PamtesterProcess(benchmark::State& state) {
  OfflineAgent offline;
  offline.root.Write("pam.d/permit-bench", "auth required pam_permit.so\n");
  setenv("LD_PRELOAD", "libpam_wrapper.so", 1);  // for pamtester only
  auto run = [](const char* service) {
    const base::Command pamtester{"/usr/bin/pamtester", {"pamtester", service, "alice", "authenticate"}};
    int status = -1;
    const auto start = std::chrono::steady_clock::now();
    (void)base::RunChild(pamtester, std::string(kPassword) + "\n", &status);
    return std::pair(status, std::chrono::steady_clock::now() - start);
  };
  Percentiles module;
  Percentiles floor;
  for (auto _ : state) {
    const auto [signed_in, took] = run("velmz7ia-bench");
    const auto [permitted, floor_took] = run("permit-bench");
    if (signed_in != 0 || permitted != 0) {
      state.SkipWithError("pamtester failed");
      break;
    }
    module.Add(took);
    floor.Add(floor_took);
  }
  unsetenv("LD_PRELOAD");
  module.Report(state, "module_");
  floor.Report(state, "floor_");
  state.counters["above_floor_p50_ms"] = state.counters["module_p50_ms"] - state.counters["floor_p50_ms"];
}
BENCHMARK(BM_PamtesterProcess)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
}  // namespace z7::signin

int main(int argc, char** argv) {
  if (std::getenv("PAM_WRAPPER") == nullptr) {
    setenv("PAM_WRAPPER", "1", 1);
    setenv("LD_PRELOAD", "libpam_wrapper.so", 1);
    execv("/proc/self/exe", argv);
    return 127;
  }
  unsetenv("LD_PRELOAD");  // not for the children of the test agent's stores
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
