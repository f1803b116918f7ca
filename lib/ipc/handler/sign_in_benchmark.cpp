// One complete offline sign-in over the socket, served from the verifier store, beside the
// server's SRP work alone (B, the session key, M and the proof check: three modular
// exponentiations), which runs once after each sign-in so that both see the same machine. Reports p50 and p99 of:
// - signin: wall time of the whole sign-in as the client sees it (its own SRP work included,
//   on the same two cores as the server);
// - server_cpu: CPU time of the server's connection task for the handshake;
// - exchange_cpu: CPU time of the server's SRP work alone;
// - throttle_turn: wall time of the guessing throttle's part in a correct sign-in;
// and the ratios of server_cpu to exchange_cpu and of throttle_turn to signin at p50.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/crypto/protector.h"
#include "lib/db/db_critical.h"
#include "test/support/sign_in_client.h"
#include "lib/ipc/handler/sign_in_params.h"
#include "lib/crypto/one_time_code.h"
#include "lib/ipc/handler/srp_handshake.h"
#include "lib/user/platform/user_platform.h"
#include "lib/ipc/log.h"
#include "lib/ipc/server.h"
#include "lib/login_manager/log.h"
#include "test/support/fake_outbound.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"
#include "test/support/user_stores.h"

namespace z7::ipc::handler {
namespace {

using Micros = std::chrono::duration<double, std::micro>;

// CPU time of the calling thread, in microseconds.
double ThreadCpuMicros() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

class DiscardSink : public logger::Sink {
 public:
  void Write(std::string_view) override {}
};

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// The server's side of one exchange, as the handshake runs it, timed in CPU microseconds.
class ServerExchange {
 public:
  double TimeOne() {
    const double start = ThreadCpuMicros();
    auto server = srp::newSRP(true, &SignInGroup(), v_, &SignInMultiplier());
    (void)server->SetOthersPublic(client_.EphemeralPublic());
    benchmark::DoNotOptimize(server->EphemeralPublic());
    (void)server->Key();
    (void)server->M(salt_, user_.UserID);
    benchmark::DoNotOptimize(server->GoodClientProof(candidate_));
    return ThreadCpuMicros() - start;
  }

 private:
  const srp::Bytes salt_ = {0xc0, 0xff, 0xee};
  const user::UserCtx user_ = testing::MakeUser("bench", "pw", "c0ffee");
  const srp::Number v_ = *srp::NumberFromString(user_.SrpVerifier);
  srp::SRP client_ = *srp::newSRP(false, &SignInGroup(), testing::PasswordKey(salt_, "pw"), &SignInMultiplier());
  const srp::Bytes candidate_ = srp::Bytes(srp::kKeySize, 0);
};

// The agent's side of the socket, offline: sign-ins are served from the verifier store, which
// holds the user "bench" with the password "pw", who failed `failures` times in a row just now.
// `time_handshake` (may be null) is told the CPU time of each handshake.
struct OfflineAgent {
  explicit OfflineAgent(std::function<void(double cpu_micros)> time_handshake = {}, int failures = 0)
      : failures_written(WriteFailures(failures)) {
    Log().SetSink(std::make_shared<DiscardSink>());
    login_manager::Log().SetSink(std::make_shared<DiscardSink>());
    root.Write("etc/passwd", z7::testing::kServiceAccountPasswdLine);
    if (auto opened = stores.Open(); !opened) {
      error = opened.error().message();
      return;
    }
    const db::RandomDbUserCtx row{user.UserID, user.Username, user.DisplayName, false, user.HashType, user.HashMeta, 0};
    (void)stores.random_db.InsertUser(std::span(&row, 1));
    (void)stores.verifier_db.Insert(std::span(&user, 1));
    flags.set(true, {utils::kVerifierStoreReady});  // not connected: served from the store
    auto created =
        NewServer(path, NewRouter(),
                  [this, time_handshake](std::string_view data, ChannelPipe& channel, const SignInScope& scope) {
                    const double start = ThreadCpuMicros();
                    auto key = handshake.srpHandshake(data, channel, scope);
                    if (time_handshake) time_handshake(ThreadCpuMicros() - start);
                    return key;
                  });
    if (!created) {
      error = created.error().message();
      return;
    }
    server = std::move(*created);
    loop = std::thread([this] {
      while (server->Handle()) {}
    });
  }
  ~OfflineAgent() {
    if (server) (void)server->Close();
    if (loop.joinable()) loop.join();
  }

  z7::testing::TempRoot root;
  z7::testing::UserStores stores{root};
  const user::UserCtx user = testing::MakeUser("bench", "pw");
  utils::FlagWatcher flags;
  utils::ConfigManager config{z7::testing::DataFolderOf(root)};
  z7::testing::FakeOutbound outbound;
  login_manager::loginManager broker{outbound, flags, [] {}, nullptr};
  utils::SystemLock db_critical = utils::newSystemLock(z7::testing::DataFolderOf(root), db::kDBCriticalLockFile);
  base::Signal stop;
  UserInfoStore local_users{stores.random_db, stores.verifier_db, db_critical, stop, config};
  user::platform::UserPlatform accounts{z7::testing::SystemRootOf(root)};
  bool WriteFailures(int failures) {
    if (failures == 0) return true;
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    root.WriteData("signin_failures", fmt::format(R"({{"{}": {{"failures": {}, "last_failure": {}}}}})", user.UserID,
                                                  failures, now.count()));
    return true;
  }
  const bool failures_written;
  SignInThrottle throttle{root.DataPath("signin_failures"), {}};
  SecondFactor second_factor{config, root.DataPath(std::string(kCodeStepsFile)), {}};
  SrpHandshake handshake{broker, local_users, flags, config, accounts, throttle, second_factor};
  const std::string path = root.Path(std::string(kPipeName));
  std::unique_ptr<Server> server;
  std::thread loop;
  std::string error;  // set when the agent could not be made
};

void BM_OfflineSignInOverTheSocket(benchmark::State& state) {
  std::mutex server_cpu_mu;
  std::vector<double> server_cpu;
  OfflineAgent agent([&](double used) {
    std::lock_guard guard(server_cpu_mu);
    server_cpu.push_back(used);
  });
  if (!agent.error.empty()) {
    state.SkipWithError(agent.error.c_str());
    return;
  }
  UserInfoStore& local_users = agent.local_users;
  SignInThrottle& throttle = agent.throttle;
  const user::UserCtx& user = agent.user;
  const std::string& path = agent.path;

  std::vector<double> lookup;
  for (int i = 0; i < 200; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(local_users.getUserInfo("bench"));
    lookup.push_back(Micros(std::chrono::steady_clock::now() - start).count());
  }

  // Each sign-in is followed by one exchange alone, so that both see the same machine.
  ServerExchange alone;
  std::vector<double> total;
  std::vector<double> exchange;
  for (auto _ : state) {
    testing::Client conn(path);
    testing::SignInClient sign_in(conn);
    const auto start = std::chrono::steady_clock::now();
    if (!sign_in.SignIn("bench", "pw")) state.SkipWithError("sign-in failed");
    total.push_back(Micros(std::chrono::steady_clock::now() - start).count());
    exchange.push_back(alone.TimeOne());
  }

  // What the guessing throttle adds to a correct password: its look at the time left and its
  // verdict for a user without failures, timed alone.
  std::vector<double> throttle_turn;
  for (size_t i = 0; i < total.size(); ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(throttle.TimeLeft(user.UserID));
    benchmark::DoNotOptimize(throttle.Judge(user.UserID, user.Username, true));
    throttle_turn.push_back(Micros(std::chrono::steady_clock::now() - start).count());
  }

  // What the second factor adds to a correct sign-in of a user with a key: step 1's question
  // whether a code is needed, the code's judgement and the keeping of its step in the store,
  // timed alone. Each turn keeps a later step, so that each writes as a sign-in does.
  if (!agent.config.SetConfig(std::string(kSecondFactorKey), "with_key")) state.SkipWithError("setting not written");
  user::UserCtx keyed = user;
  keyed.UserID = "bench-keyed";
  keyed.TOTPKey = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  const auto key = crypto::ParseOneTimeKey(keyed.TOTPKey).value();
  const std::string code = crypto::CodeOfStep(key, crypto::StepAt(key, std::chrono::system_clock::now()));
  std::vector<double> code_turn;
  for (size_t i = 0; i < total.size(); ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto needed = agent.second_factor.Needed(keyed);
    const auto judged = agent.second_factor.Judge(keyed, needed->value(), code);
    benchmark::DoNotOptimize(agent.second_factor.Take(keyed, judged.step + static_cast<std::int64_t>(i)));
    code_turn.push_back(Micros(std::chrono::steady_clock::now() - start).count());
  }

  const double exchange_p50 = Percentile(exchange, 0.5);
  state.counters["signin_p50_ms"] = Percentile(total, 0.5) / 1000;
  state.counters["signin_p99_ms"] = Percentile(total, 0.99) / 1000;
  state.counters["server_cpu_p50_ms"] = Percentile(server_cpu, 0.5) / 1000;
  state.counters["server_cpu_p99_ms"] = Percentile(server_cpu, 0.99) / 1000;
  state.counters["exchange_cpu_p50_ms"] = exchange_p50 / 1000;
  state.counters["exchange_cpu_p99_ms"] = Percentile(exchange, 0.99) / 1000;
  state.counters["lookup_p50_ms"] = Percentile(lookup, 0.5) / 1000;
  state.counters["server_to_exchange_p50"] = Percentile(server_cpu, 0.5) / exchange_p50;
  state.counters["throttle_turn_p50_us"] = Percentile(throttle_turn, 0.5);
  state.counters["throttle_turn_p99_us"] = Percentile(throttle_turn, 0.99);
  state.counters["throttle_to_signin_p50"] = Percentile(throttle_turn, 0.5) / Percentile(total, 0.5);
  state.counters["code_check_p50_us"] = Percentile(code_turn, 0.5);
  state.counters["code_check_to_signin_p50"] = Percentile(code_turn, 0.5) / Percentile(total, 0.5);
}
BENCHMARK(BM_OfflineSignInOverTheSocket)->Iterations(500)->Unit(benchmark::kMillisecond);

// A sign-in of a user whose failures in a row have earned a delay: from the client's connect to
// the agent's answer to its proof that it is too early, which comes at once and holds nothing.
void BM_ThrottledAttemptOverTheSocket(benchmark::State& state) {
  OfflineAgent agent({}, /*failures=*/10);
  if (!agent.error.empty()) {
    state.SkipWithError(agent.error.c_str());
    return;
  }
  if (agent.throttle.TimeLeft(agent.user.UserID) < std::chrono::seconds(10)) {
    state.SkipWithError("the user's failures earned no delay");
    return;
  }
  std::vector<double> answered;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    testing::Client conn(agent.path);
    testing::SignInClient client(conn);
    const Json user = client.AuthUser("bench");
    (void)client.ExchangeKey("pw", user);
    const Json answer = client.Challenge(user);
    answered.push_back(Micros(std::chrono::steady_clock::now() - start).count());
    if (answer.value("error", Json::object()).value("code", 0) != code::kThrottled) {
      state.SkipWithError("the attempt was not answered as throttled");
    }
  }
  state.counters["answered_p50_ms"] = Percentile(answered, 0.5) / 1000;
  state.counters["answered_p99_ms"] = Percentile(answered, 0.99) / 1000;
}
BENCHMARK(BM_ThrottledAttemptOverTheSocket)->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace z7::ipc::handler
