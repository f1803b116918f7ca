// Rendering and uploading of cached activities: 10,000 rendered, and 10,000 drained from the
// activity cache in batches of 100 with the pace taken out.
#include <benchmark/benchmark.h>

#include <limits>
#include <thread>

#include "lib/activity/activity_log.h"
#include "lib/activity/uploader.h"
#include "test/support/fake_outbound.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::activity {
namespace {

constexpr int kActivities = 10000;

// Builds rows that differ in id and user name, so each renders its own text. The time is taken per
// row.
std::vector<db::ActivityCtx> Activities() {
  std::vector<db::ActivityCtx> rows;
  rows.reserve(kActivities);
  for (int i = 0; i < kActivities; ++i) {
    rows.push_back({static_cast<std::uint64_t>(i + 1),
                    0,
                    NowZoned(),
                    "system",
                    "user_privilege_changed",
                    {"user" + std::to_string(i), "admin", "general user", "PC-1"}});
  }
  return rows;
}

void BM_Render10000(benchmark::State& state) {
  const auto rows = Activities();
  for (auto _ : state) {
    size_t bytes = 0;
    // The sizes are summed and handed to DoNotOptimize so that the compiler cannot drop the
    // rendering as unused work.
    for (const auto& row : rows) bytes += ToMessage(row)->Event.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kActivities);
}
BENCHMARK(BM_Render10000)->Unit(benchmark::kMillisecond);

// Queues counted messages; the uploader's thread ends the session once all were seen.
class CountingOutbound : public websocket::Outbound {
 public:
  explicit CountingOutbound(base::Signal& done) : done_(done) {}
  base::Result<void> SendJson(std::string_view, std::string_view body) override {
    bytes += body.size();
    // Counts batches, not messages: with batches of 100 the signal fires on the 100th call, 10,000
    // / 100. Equality makes it fire once, and a run that sends fewer batches would not end by this
    // path.
    if (++batches == kActivities / kUploadBatch) done_.Fire();
    return {};
  }
  size_t batches = 0;
  size_t bytes = 0;

 private:
  base::Signal& done_;
};

// Times only the drain. Each iteration fills the cache and builds a new uploader while the clock
// is paused, then runs the uploader on this thread until the outbound fires the session signal.
void BM_Upload10000FromTheCache(benchmark::State& state) {
  // Declared before the cache so that the folder outlives the database opened inside it; locals
  // are destroyed in reverse order.
  testing::TempRoot root;
  root.MakeDataFolder();
  db::activityDb cache{testing::DataFolderOf(root)};
  if (!cache.Init()) state.SkipWithError("cache");
  CacheStore store(cache);
  const auto rows = Activities();
  for (auto _ : state) {
    state.PauseTiming();
    // Works on a copy, so each iteration starts from the same rows with the ids from Activities
    // cleared.
    std::vector<db::ActivityCtx> fresh = rows;
    for (auto& row : fresh) row.ID = 0;
    (void)cache.InsertActivityCache(fresh);
    PendingActivities pending;
    pending.Set(true);
    utils::FlagWatcher flags;
    flags.set(true, {utils::kConnected});
    // Must come before cloud, which keeps a reference to it.
    base::Signal session;
    CountingOutbound cloud(session);
    // No pace between batches: the benchmark times the upload's own work.
    Uploader uploader(store, pending, flags, cloud, base::Clock::Faster(std::numeric_limits<int>::max()));
    base::WaitGroup tasks;
    tasks.Add(1);
    state.ResumeTiming();
    uploader.RunUploader(tasks, session);
    // Overwritten in each iteration, so the report shows the last run's batches and bytes, not a
    // sum.
    state.counters["batches"] = static_cast<double>(cloud.batches);
    state.counters["bytes_sent"] = static_cast<double>(cloud.bytes);
  }
  state.SetItemsProcessed(state.iterations() * kActivities);
}
// The count is fixed because the library would otherwise choose it from the timed part alone,
// while each iteration also pays for 10,000 untimed inserts.
BENCHMARK(BM_Upload10000FromTheCache)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace z7::activity
