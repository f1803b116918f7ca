/*
 * Checks the text forms as plain functions, and the store against a real database file in a
 * temporary data folder. The fixture opens a new cache for each test, so row ids start at 1 and
 * counts are exact. The store tests use the cache as an uploader would, listing a batch and
 * deleting its ids, in one case while other threads insert.
 */
#include "lib/db/activity_db.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"
#include "test/support/test_platform.h"

namespace z7::db {
namespace {

using namespace std::chrono;

ZonedTime At(long long unix_seconds, long long nanos, int offset_minutes) {
  return {sys_time<nanoseconds>(seconds(unix_seconds) + nanoseconds(nanos)), minutes(offset_minutes)};
}

TEST(LogTimeTest, TextFormRoundTripsWithItsOffset) {
  struct Case {
    ZonedTime time;
    std::string_view text;
  };
  // 1704164645 is 2024-01-02 03:04:05 UTC. The third case crosses midnight backwards: 3 h 30 min
  // earlier is 23:34:05 on 1 January.
  const Case cases[] = {
      {At(1704164645, 0, 60), "2024-01-02 04:04:05+01:00"},
      {At(1704164645, 120000000, 0), "2024-01-02 03:04:05.12+00:00"},
      {At(1704164645, 1, -210), "2024-01-01 23:34:05.000000001-03:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogTime(c.time), c.text);
    EXPECT_EQ(ParseLogTime(c.text).value(), c.time) << c.text;
  }
  // Earlier agents wrote a blank before the offset: their rows still read.
  EXPECT_EQ(ParseLogTime("2024-01-02 03:04:05.12 +00:00").value(), At(1704164645, 120000000, 0));
  // In order: no offset, month 13, a T in place of the blank, a point without digits, an offset
  // without its colon.
  for (std::string_view bad : {"2024-01-02 04:04:05", "2024-13-02 04:04:05 +01:00", "2024-01-02T04:04:05 +01:00",
                               "2024-01-02 04:04:05. +01:00", "2024-01-02 04:04:05 +0100"}) {
    EXPECT_FALSE(ParseLogTime(bad).has_value()) << bad;
  }
}

class ActivityDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDataFolder();
    ASSERT_OK(cache_.Init());
  }
  // Declared before cache_, which is built from it and has to be destroyed first.
  testing::TempRoot root_;
  activityDb cache_{testing::DataFolderOf(root_)};
};

TEST_F(ActivityDbTest, FilesArePrivateWhateverTheUmask) {
  if (!testing::kPosixFileModes) GTEST_SKIP() << "file modes and the umask are POSIX's";
  const mode_t old_umask = ::umask(0);
  activityDb cache{testing::DataFolderOf(root_)};
  // SetUp has already made this file through cache_; it is removed so that Init creates a new one
  // under the umask of 0.
  std::filesystem::remove(root_.DataPath("activity.db"));
  // The result is kept until the umask is restored: a failing ASSERT returns at once and would
  // leave the whole process with umask 0.
  const bool opened = cache.Init().has_value();
  ::umask(old_umask);
  ASSERT_TRUE(opened);
  ASSERT_OK(cache.InsertActivityCache(std::vector<ActivityCtx>(3)));
  for (const auto& entry : std::filesystem::directory_iterator(root_.DataFolder())) {
    // The prefix also takes in side files that SQLite keeps next to the database.
    if (!entry.path().filename().string().starts_with("activity.db")) continue;
    EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all, std::filesystem::perms(0600)) << entry.path();
  }
}

TEST_F(ActivityDbTest, ListsTheOldestFirstAndDeletesByRowId) {
  std::vector<ActivityCtx> events;
  for (int i = 0; i < 150; ++i) {
    events.push_back({0, i % 3, At(1704164645 + i, 0, 60), "admin", "user_renamed", {"event " + std::to_string(i)}});
  }
  ASSERT_OK(cache_.InsertActivityCache(events));
  auto [listed, read] = cache_.ListActivityCache(100);
  ASSERT_OK(read);
  ASSERT_EQ(listed.size(), 100u);
  for (size_t i = 0; i < listed.size(); ++i) {
    // The events went in with ID 0 and the new table counts from 1, so event 0 has id 1. Deleting
    // ids 1 to 100 leaves 50 rows that begin with 101.
    events[i].ID = i + 1;
    EXPECT_EQ(listed[i], events[i]) << i;
  }
  std::vector<std::uint64_t> ids;
  for (const ActivityCtx& e : listed) ids.push_back(e.ID);
  ASSERT_OK(cache_.DeleteActivityCache(ids));
  auto [rest, read_rest] = cache_.ListActivityCache(100);
  ASSERT_EQ(rest.size(), 50u);
  EXPECT_EQ(rest.front().ID, 101u);
}

TEST_F(ActivityDbTest, DisplayArgumentsThatAreNotAnArrayReadBackEmpty) {
  EXPECT_EQ(MarshalDisplayArgs({}), "[]");
  EXPECT_EQ(MarshalDisplayArgs({"a\"b", "c"}), R"(["a\"b","c"])");
  EXPECT_EQ(MarshalDisplayArgs({"\xff"}), "[]");
  EXPECT_TRUE(UnmarshalDisplayArgs("{\"a\":1}").empty());
  // A valid JSON array, but its elements are not strings.
  EXPECT_TRUE(UnmarshalDisplayArgs("[1,2]").empty());
  EXPECT_EQ(UnmarshalDisplayArgs(R"(["x"])"), std::vector<std::string>{"x"});

  const ActivityCtx none{0, 1, At(1704164645, 0, 0), "agent", "agent_upgraded", {}};
  ASSERT_OK(cache_.InsertActivityCache(std::span(&none, 1)));
  auto [listed, read] = cache_.ListActivityCache(10);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].DisplayArgs.empty());
}

TEST_F(ActivityDbTest, ConcurrentWritersAndTheUploaderShareTheCache) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const ActivityCtx e{0, t, At(1704164645 + i, 0, 0), "thread", "event", {std::to_string(i)}};
        EXPECT_OK(cache_.InsertActivityCache(std::span(&e, 1)));
      }
    });
  }
  size_t uploaded = 0;
  // Three writers with 20 rows each make 60. A batch is deleted before the next is listed, so a
  // row is counted once. An empty batch here means that the writers are behind, not that they are
  // done.
  while (uploaded < 60) {
    auto [batch, read] = cache_.ListActivityCache(7);
    ASSERT_OK(read);
    std::vector<std::uint64_t> ids;
    for (const ActivityCtx& e : batch) ids.push_back(e.ID);
    ASSERT_OK(cache_.DeleteActivityCache(ids));
    uploaded += batch.size();
    if (batch.empty()) std::this_thread::yield();
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(uploaded, 60u);
  EXPECT_TRUE(cache_.ListActivityCache(10).first.empty());
}

}  // namespace
}  // namespace z7::db
