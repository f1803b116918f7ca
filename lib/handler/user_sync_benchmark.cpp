// A "user" reply of 10,000 users through the reply handler (stores only: no local account
// exists), beside the raw keyed-store insert of the same rows, measured in the same run; and
// the reading of the body alone, the handler's largest cost beyond the insert.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "lib/handler/log.h"
#include "test/support/inline_session_work.h"
#include "lib/handler/user_sync.h"
#include "lib/protocol/json_codec.h"
#include "lib/user/platform/user_platform.h"
#include "lib/utils/system_root.h"
#include "test/support/fake_outbound.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"
#include "test/support/user_reply.h"
#include "test/support/user_stores.h"

namespace z7::handler {
namespace {

using Seconds = std::chrono::duration<double>;

class DiscardSink : public logger::Sink {
 public:
  void Write(std::string_view) override {}
};

class NoActivities : public activity::ActivityStore {
 public:
  base::Result<void> Insert(std::span<const db::ActivityCtx>) override { return {}; }
  base::Result<std::vector<db::ActivityCtx>> List(size_t) override { return std::vector<db::ActivityCtx>{}; }
  base::Result<void> Delete(std::span<const std::uint64_t>) override { return {}; }
};

// A fresh pair of stores in a temporary root.
struct Stores {
  Stores() {
    root.Write("etc/passwd", z7::testing::kServiceAccountPasswdLine);
    opened = stores.Open().has_value();
  }
  z7::testing::TempRoot root;
  z7::testing::UserStores stores{root};
  db::randomDb& random_db = stores.random_db;
  db::verifierDb& verifier_db = stores.verifier_db;
  bool opened = false;
};

// One side's times: its first run (caches cold, memory freshly mapped, as the agent's first
// large reply after a quiet spell meets them) and its best run (the work itself: on a shared
// machine other work only ever adds time, and lands on one side of a run, not on both alike).
struct Times {
  double first = 0;
  double best = std::numeric_limits<double>::max();
  template <typename Work>
  void Time(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
    if (first == 0) first = seconds;
    best = std::min(best, seconds);
  }
};

void BM_UserReplyOf10000Users(benchmark::State& state) {
  Log().SetSink(std::make_shared<DiscardSink>());
  constexpr int kUsers = 10000;
  const protocol::UserInfos reply = z7::testing::DirectoryReply(kUsers);
  const std::string body = protocol::Dump(reply);
  std::vector<db::RandomDbUserCtx> rows;
  std::vector<user::UserCtx> records;
  for (const auto& info : reply.Users) {
    rows.push_back({info.ID, info.Username, info.DisplayName, true, info.HashType, info.HashMeta, 0});
    records.push_back(protocol::ToUserCtx(info));
  }

  Times handler_times, raw_times, parse_times;
  for (auto _ : state) {
    state.PauseTiming();
    Stores raw;
    Stores handled;
    if (!raw.opened || !handled.opened) {
      state.SkipWithError("stores did not open");
      return;
    }
    // The PC's own account files, with no account of the reply's users in them.
    user::platform::UserPlatform accounts{utils::SystemRoot::At(handled.root.path()).value()};
    NoActivities no_activities;
    activity::PendingActivities pending;
    activity::ActivityLog activities(no_activities, pending, "pc1");
    z7::testing::FakeOutbound outbound;
    utils::FlagWatcher flags;
    base::Signal running;
    utils::SystemLock account_section =
        utils::newSystemLock(z7::testing::DataFolderOf(handled.root), "Z7IdentityAgentUserSync");
    utils::SystemLock db_section =
        utils::newSystemLock(z7::testing::DataFolderOf(handled.root), "Z7IdentityAgentDBSync");
    UserSyncParts parts{accounts, handled.verifier_db, handled.random_db, account_section, db_section, running,
                        activities, outbound, flags, [](const user::UserCtx&, bool) {}, [](const std::string&) {},
                        // One sign-in waits for its user, as when a reply answers a sign-in.
                        [](const std::string& name) { return name == "user42"; }, [] {},
                        // The agent then gives the freed memory back to the system (the memory
                        // benchmark's matter); timed here, the parse below would meet the pages
                        // afresh and time their faults too.
                        [] {}};
    z7::testing::InlineSessionWork lanes;
    User handler(parts, lanes);
    // The agent parses the text it received where it stands, without copying it.
    std::string received = body;
    state.ResumeTiming();

    handler_times.Time([&] { handler.Handle(protocol::Body::Of(std::move(received))); });
    raw_times.Time([&] {
      if (!raw.random_db.InsertUser(rows) || !raw.verifier_db.Insert(records)) state.SkipWithError("raw insert failed");
    });
    parse_times.Time([&] {
      if (!protocol::Parse<protocol::UserInfos>(body)) state.SkipWithError("body unreadable");
    });

    if (handled.verifier_db.ListUsers()->size() != kUsers) state.SkipWithError("reply not stored");
  }
  state.counters["handler_s"] = handler_times.best;
  state.counters["raw_insert_s"] = raw_times.best;
  state.counters["parse_s"] = parse_times.best;
  state.counters["handler_to_raw"] = handler_times.best / raw_times.best;
  state.counters["first_run_handler_to_raw"] = handler_times.first / raw_times.first;
}
BENCHMARK(BM_UserReplyOf10000Users)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace z7::handler
