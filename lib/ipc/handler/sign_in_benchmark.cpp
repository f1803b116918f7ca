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

void BM_OfflineSignInOverTheSocket(benchmark::State& state) {
  Log().SetSink(std::make_shared<DiscardSink>());
  login_manager::Log().SetSink(std::make_shared<DiscardSink>());
  z7::testing::TempRoot root;
  root.Write("etc/passwd", z7::testing::kServiceAccountPasswdLine);
  z7::testing::UserStores stores{root};
  if (auto opened = stores.Open(); !opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  db::randomDb& random_db = stores.random_db;
  db::verifierDb& verifier_db = stores.verifier_db;
  const user::UserCtx user = testing::MakeUser("bench", "pw");
  const db::RandomDbUserCtx row{user.UserID, user.Username, user.DisplayName, false, user.HashType, user.HashMeta, 0};
  (void)random_db.InsertUser(std::span(&row, 1));
  (void)verifier_db.Insert(std::span(&user, 1));

  utils::FlagWatcher flags;
  flags.set(true, {utils::kVerifierStoreReady});  // not connected: served from the store
  utils::ConfigManager config{z7::testing::DataFolderOf(root)};
  z7::testing::FakeOutbound outbound;
  login_manager::loginManager broker(
      outbound, flags, [] {}, nullptr);
  utils::SystemLock db_critical = utils::newSystemLock(z7::testing::DataFolderOf(root), db::kDBCriticalLockFile);
  base::Signal stop;
  UserInfoStore local_users(random_db, verifier_db, db_critical, stop);
  user::platform::UserPlatform accounts(z7::testing::SystemRootOf(root));
  SignInThrottle throttle(root.DataPath("signin_failures"), {});
  SrpHandshake handshake(broker, local_users, flags, config, accounts, throttle);
  const std::string path = root.Path(std::string(kPipeName));
  std::mutex server_cpu_mu;
  std::vector<double> server_cpu;
  auto server =
      NewServer(path, NewRouter(), [&](std::string_view data, ChannelPipe& channel, const SignInScope& scope) {
        const double start = ThreadCpuMicros();
        auto key = handshake.srpHandshake(data, channel, scope);
        const double used = ThreadCpuMicros() - start;
        std::lock_guard guard(server_cpu_mu);
        server_cpu.push_back(used);
        return key;
      });
  if (!server) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  std::thread loop([&] {
    while ((*server)->Handle()) {}
  });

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
    ipc::testing::Client conn(path);
    testing::SignInClient sign_in(conn);
    const auto start = std::chrono::steady_clock::now();
    if (!sign_in.SignIn("bench", "pw")) state.SkipWithError("sign-in failed");
    total.push_back(Micros(std::chrono::steady_clock::now() - start).count());
    exchange.push_back(alone.TimeOne());
  }
  (void)(*server)->Close();
  loop.join();

  // What the guessing throttle adds to a correct password: its look at the time left and its
  // verdict for a user without failures, timed alone.
  std::vector<double> throttle_turn;
  for (size_t i = 0; i < total.size(); ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(throttle.TimeLeft(user.UserID));
    benchmark::DoNotOptimize(throttle.Judge(user.UserID, user.Username, true));
    throttle_turn.push_back(Micros(std::chrono::steady_clock::now() - start).count());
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
}
BENCHMARK(BM_OfflineSignInOverTheSocket)->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace z7::ipc::handler
