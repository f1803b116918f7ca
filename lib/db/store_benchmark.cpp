// Throughput of the stores: a batch of 10,000 users into the keyed verifier store and into the
// random-key store, and single look-ups, each beside the same work on an unkeyed file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::db {
namespace {

constexpr int kUsers = 10000;

// Ids run from id-0 to id-9999 and names are distinct too, so no row of a batch replaces another.
std::vector<user::UserCtx> Users() {
  std::vector<user::UserCtx> users;
  for (int i = 0; i < kUsers; ++i) {
    const std::string n = std::to_string(i);
    users.push_back({"id-" + n, "user" + n, "User " + n, "argon2", "m=65536,t=3", std::string(512, 'a'),
                     std::string(32, 'b'), "Active", i, i, "", "general", 1});
  }
  return users;
}

// A verifier store in a fresh root, keyed ("agent") or not ("none").
struct VerifierFixture {
  // The protection mode must be written before the store is opened, because InitWithPath reads it:
  // "agent" gives a keyed file, "none" a plain one.
  explicit VerifierFixture(bool keyed) {
    root.MakeDataFolder();
    std::filesystem::create_directories(root.DataPath("data"));
    root.Write("etc/passwd", z7::testing::kServiceAccountPasswdLine);
    root.WriteData("file_protection", keyed ? "agent" : "none");
    std::string secret(32, 'k');
    (void)key.Set(secret);
    (void)store.InitWithPath(key, root.DataPath(keyed ? "data/keyed.db" : "data/plain.db"));
  }
  testing::TempRoot root;
  crypto::Protector key;
  utils::ConfigManager settings{testing::DataFolderOf(root)};
  // Declared last, as it is built from settings and root.
  verifierDb store{settings, testing::DataFolderOf(root)};
};

// The fixture outlives the loop, so the first pass inserts into an empty table and later passes
// replace the same 10,000 rows.
void BM_VerifierInsert(benchmark::State& state) {
  const auto users = Users();
  VerifierFixture fixture(state.range(0) == 1);
  for (auto _ : state) {
    if (!fixture.store.Insert(users)) state.SkipWithError("insert failed");
  }
  // Counts users, not batches: 3 iterations report 30,000 items.
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_VerifierInsert)->Arg(1)->Arg(0)->ArgName("keyed")->Unit(benchmark::kMillisecond);

// The table is filled before the loop, so the insert is not timed.
void BM_VerifierGetByUserID(benchmark::State& state) {
  const auto users = Users();
  VerifierFixture fixture(state.range(0) == 1);
  (void)fixture.store.Insert(users);
  int i = 0;
  for (auto _ : state) {
    // The remainder walks the ids in order and wraps from id-9999 back to id-0.
    auto user = fixture.store.GetByUserID(users[i++ % kUsers].UserID);
    // Keeps the compiler from dropping a look-up whose result is unused.
    benchmark::DoNotOptimize(user);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifierGetByUserID)->Arg(1)->Arg(0)->ArgName("keyed")->Unit(benchmark::kMicrosecond);

// Like the verifier insert, passes after the first replace existing rows, here including the
// sub-select that carries last_login over.
void BM_RandomInsertUser(benchmark::State& state) {
  std::vector<RandomDbUserCtx> rows;
  for (int i = 0; i < kUsers; ++i)
    rows.push_back({"id-" + std::to_string(i), "user" + std::to_string(i), "", false, "argon2", "m", 0});
  testing::TempRoot root;
  root.MakeDataFolder();
  randomDb store{testing::DataFolderOf(root)};
  (void)store.Init();
  for (auto _ : state) {
    if (!store.InsertUser(rows)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_RandomInsertUser)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace z7::db

BENCHMARK_MAIN();
