// One complete offline sign-in over the socket, served from the verifier store, beside the
// server's SRP work alone (B, the session key, M and the proof check: three modular
// exponentiations). Reports p50 and p99 of both and their ratio; the sign-in's time includes
// the client's own SRP work, which is reported separately.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "lib/crypto/protector.h"
#include "lib/db/db_critical.h"
#include "lib/ipc/handler/sign_in_client_testing.h"
#include "lib/ipc/handler/sign_in_params.h"
#include "lib/ipc/handler/srp_handshake.h"
#include "lib/ipc/log.h"
#include "lib/ipc/server.h"
#include "lib/login_manager/log.h"
#include "test/support/fake_outbound.h"
#include "test/support/temp_root.h"

namespace z7::ipc::handler {
namespace {

using Micros = std::chrono::duration<double, std::micro>;

class DiscardSink : public logger::Sink {
 public:
  void Write(std::string_view) override {}
};

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// The server's side of one exchange, as the handshake runs it.
std::vector<double> ServerExchangeTimes(int runs) {
  const srp::Bytes salt = {0xc0, 0xff, 0xee};
  const srp::Number x = testing::PasswordKey(salt, "pw");
  auto client = srp::newSRP(false, &SignInGroup(), x, &SignInMultiplier());
  const user::UserCtx user = testing::MakeUser("bench", "pw", "c0ffee");
  const srp::Number v = *srp::NumberFromString(user.SrpVerifier);
  const srp::Bytes candidate(srp::kKeySize, 0);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto server = srp::newSRP(true, &SignInGroup(), v, &SignInMultiplier());
    (void)server->SetOthersPublic(client->EphemeralPublic());
    benchmark::DoNotOptimize(server->EphemeralPublic());
    (void)server->Key();
    (void)server->M(salt, user.UserID);
    benchmark::DoNotOptimize(server->GoodClientProof(candidate));
    times.push_back(Micros(std::chrono::steady_clock::now() - start).count());
  }
  return times;
}

void BM_OfflineSignInOverTheSocket(benchmark::State& state) {
  Log().SetSink(std::make_shared<DiscardSink>());
  login_manager::Log().SetSink(std::make_shared<DiscardSink>());
  z7::testing::TempRoot root;
  root.MakeDataFolder();
  std::filesystem::create_directories(root.DataPath("data"));
  root.Write("etc/passwd", "velmz7iaaccount:x:990:990::/nonexistent:/bin/false\n");
  crypto::Protector random_key;
  std::string key(32, 'r');
  (void)random_key.Set(key);
  db::randomDb random_db;
  db::verifierDb verifier_db;
  if (!random_db.InitWithPath(root.DataPath("random.db")) ||
      !verifier_db.InitWithPath(random_key, root.DataPath("data/verifier.db"))) {
    state.SkipWithError("stores did not open");
    return;
  }
  const user::UserCtx user = testing::MakeUser("bench", "pw");
  const db::RandomDbUserCtx row{user.UserID, user.Username, user.DisplayName, false, user.HashType, user.HashMeta, 0};
  (void)random_db.InsertUser(std::span(&row, 1));
  (void)verifier_db.Insert(std::span(&user, 1));

  utils::FlagWatcher flags;
  flags.set(true, {utils::kVerifierStoreReady});  // not connected: served from the store
  utils::ConfigManager config;
  z7::testing::FakeOutbound outbound;
  login_manager::loginManager broker(outbound, flags, [] {}, nullptr);
  utils::SystemLock db_critical = utils::newSystemLock(db::kDBCriticalLockFile);
  UserInfoStore local_users(random_db, verifier_db, db_critical);
  SrpHandshake handshake(broker, local_users, flags, config);
  const std::string path = root.Path(std::string(kPipeName));
  auto server = NewServer(path, NewRouter(), [&](std::string_view data, ChannelPipe& channel) {
    return handshake.srpHandshake(data, channel);
  });
  if (!server) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  std::thread loop([&] {
    while ((*server)->Handle()) {
    }
  });

  std::vector<double> total, client;
  for (auto _ : state) {
    ipc::testing::Client conn(path);
    testing::SignInClient sign_in(conn);
    const auto start = std::chrono::steady_clock::now();
    if (!sign_in.SignIn("bench", "pw")) state.SkipWithError("sign-in failed");
    total.push_back(Micros(std::chrono::steady_clock::now() - start).count());
    client.push_back(sign_in.client_micros());
  }
  (void)(*server)->Close();
  loop.join();

  std::vector<double> server_share(total.size());
  for (size_t i = 0; i < total.size(); ++i) server_share[i] = total[i] - client[i];
  const std::vector<double> exchange = ServerExchangeTimes(static_cast<int>(total.size()));
  const double exchange_p50 = Percentile(exchange, 0.5);
  state.counters["signin_p50_ms"] = Percentile(total, 0.5) / 1000;
  state.counters["signin_p99_ms"] = Percentile(total, 0.99) / 1000;
  state.counters["client_p50_ms"] = Percentile(client, 0.5) / 1000;
  state.counters["server_p50_ms"] = Percentile(server_share, 0.5) / 1000;
  state.counters["server_p99_ms"] = Percentile(server_share, 0.99) / 1000;
  state.counters["exchange_p50_ms"] = exchange_p50 / 1000;
  state.counters["exchange_p99_ms"] = Percentile(exchange, 0.99) / 1000;
  state.counters["signin_to_exchange_p50"] = Percentile(total, 0.5) / exchange_p50;
  state.counters["server_to_exchange_p50"] = Percentile(server_share, 0.5) / exchange_p50;
}
BENCHMARK(BM_OfflineSignInOverTheSocket)->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace z7::ipc::handler
