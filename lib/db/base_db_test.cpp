/*
 * Tests on real database files that a batch or statement list is kept whole or leaves nothing,
 * whether it fails by a constraint, a full store, a bad statement or a killed process. Insert
 * feeds batches through ExecSqlWithArgs into the fixture's one table, and Count reads the outcome
 * back in a transaction of its own. The last test follows a key into the open string and on to an
 * encrypted file.
 */
#include "lib/db/base_db.h"

#ifdef __linux__
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/db/log.h"
#include "test/support/log_capture.h"
#include "test/support/temp_root.h"

namespace z7::db {
namespace {

class BaseDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(db_.Open(root_.Path("base.db")));
    // UNIQUE gives the tests a simple way to make an entry fail in the middle of a batch.
    const std::array<std::string, 1> schema = {"CREATE TABLE t (x INTEGER NOT NULL UNIQUE);"};
    ASSERT_OK(db_.ExecSqls(schema));
  }
  std::int64_t Count() {
    // Starts at -1 so that a failed read cannot pass for an empty table.
    std::int64_t count = -1;
    EXPECT_TRUE(db_.TxExec([&](Tx& tx) -> base::Result<void> {
                     auto stmt = tx.prepare("SELECT count(*) FROM t");
                     if (!stmt) return base::Unexpected(stmt.error());
                     auto row = stmt->Step();
                     if (!row) return base::Unexpected(row.error());
                     count = stmt->Int(0);
                     return {};
                   })
                    .has_value());
    return count;
  }
  base::Result<void> Insert(const std::vector<int>& values) {
    return db_.ExecSqlWithArgs<int>(values, "INSERT INTO t (x) VALUES (?)", [](Statement& stmt, const int& x) {
      auto bound = stmt.Bind(x);
      return bound ? stmt.Exec() : bound;
    });
  }
  testing::TempRoot root_;
  baseDb db_;
};

// A batch that fills the store: SQLite has rolled the transaction back itself, and the store
// neither keeps part of the batch nor reports a failed rollback of its own.
TEST_F(BaseDbTest, BatchThatFillsTheStoreFailsWholeWithoutASecondRollback) {
  auto log = std::make_shared<testing::LogCapture>();
  Log().SetSink(log);
  ASSERT_OK(Insert({1, 2, 3}));
  // Four pages have room for the schema, the table and its index with three rows, but not for
  // 20000 more, so the batch runs out of space part-way.
  const std::array<std::string, 1> limit = {"PRAGMA max_page_count = 4;"};
  ASSERT_OK(db_.ExecSqls(limit));
  std::vector<int> many(20000);
  // The values start at 100, clear of 1, 2 and 3, so the page limit and not the UNIQUE column
  // makes the batch fail.
  for (int i = 0; i < static_cast<int>(many.size()); ++i) many[i] = 100 + i;
  const auto failed = Insert(many);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("database or disk is full"), std::string::npos) << failed.error().message();
  EXPECT_EQ(Count(), 3);
  EXPECT_FALSE(log->Has("rollback")) << log->text();
}

TEST(BaseDbUninitialisedTest, TransactionsNeedAnOpenStore) {
  baseDb db;
  // The callback would succeed, so the error comes from TxExec itself; the path in it is empty
  // because Open never ran.
  const auto result = db.TxExec([](Tx&) -> base::Result<void> { return {}; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "DB '' hasn't been initialized");
}

TEST_F(BaseDbTest, BatchIsAppliedWholeOrNotAtAll) {
  ASSERT_OK(Insert({1, 2, 3}));
  EXPECT_EQ(Count(), 3);
  // 4 and 5 go in, 2 breaks the UNIQUE column and 6 is not reached; the count must be 3 again, not
  // 5.
  const auto failed = Insert({4, 5, 2, 6});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(
      failed.error().message().starts_with("fill statement failed, sql: 'INSERT INTO t (x) VALUES (?)', entry: 2"))
      << failed.error().message();
  EXPECT_EQ(Count(), 3);
  EXPECT_OK(Insert({}));  // an empty batch commits an empty transaction
}

#ifdef __linux__
// A child made by fork is killed part-way (Windows has no fork).
// The child tells where it is before it waits to be killed: inside the batch, half of it
// written, or after the batch committed.
TEST_F(BaseDbTest, ProcessKilledInTheMiddleOfABatchLeavesItWhollyAbsentOrApplied) {
  constexpr int kRows = 20000;
  // The run killed half-way comes first and must leave no rows, so the second can insert the same
  // values without a clash.
  for (const bool mid_batch : {true, false}) {
    SCOPED_TRACE(mid_batch ? "killed half-way" : "killed after the commit");
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      std::vector<int> values(kRows);
      for (int i = 0; i < kRows; ++i) values[i] = 1000 + i;
      (void)db_.ExecSqlWithArgs<int>(values, "INSERT INTO t (x) VALUES (?)", [&](Statement& stmt, const int& x) {
        // 1000 + 20000 / 2 is 11000: the child has written 10000 rows and stops before this one,
        // with the transaction still open.
        if (mid_batch && x == 1000 + kRows / 2) {
          (void)!::write(progress[1], "h", 1);
          ::pause();
        }
        auto bound = stmt.Bind(x);
        return bound ? stmt.Exec() : bound;
      });
      (void)!::write(progress[1], "d", 1);
      ::pause();
      ::_exit(0);
    }
    char where = 0;
    // The read blocks until the child reports, so the kill hits the intended stage and does not
    // depend on timing.
    ASSERT_EQ(::read(progress[0], &where, 1), 1);
    EXPECT_EQ(where, mid_batch ? 'h' : 'd');
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(progress[0]);
    ::close(progress[1]);

    // Opening the file afresh makes SQLite deal with whatever the killed process left behind
    // before the rows are counted.
    db_.Close();
    ASSERT_OK(db_.Open(root_.Path("base.db")));
    EXPECT_EQ(Count(), mid_batch ? 0 : kRows);
  }
}
#endif

TEST_F(BaseDbTest, StatementListIsUndoneWhenALaterStatementFails) {
  // The first statement is valid and would leave one row by itself; the missing table in the
  // second must take it back.
  const std::array<std::string, 2> statements = {"INSERT INTO t (x) VALUES (10);", "INSERT INTO nowhere VALUES (1);"};
  const auto failed = db_.ExecSqls(statements);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("failed to prepare statement: 'INSERT INTO nowhere VALUES (1);'"));
  EXPECT_EQ(Count(), 0);
}

TEST_F(BaseDbTest, ProtectedOpenStringCarriesTheHexKeyAndOpensAnEncryptedFile) {
  crypto::Protector key;
  std::string raw_key("\x01\xab\xff\x10", 4);
  ASSERT_OK(key.Set(raw_key));
  const std::string path = root_.Path("keyed.db");
  auto open_string = createProtectedDbPath(key, path);
  ASSERT_OK(open_string);
  EXPECT_EQ(key.ref(), 0u) << "the key's hexadecimal form is wiped again";
  EXPECT_EQ((*open_string)->NewString().value(), path + "?_key=01abff10");
  ASSERT_OK((*open_string)->DestroyString());

  baseDb keyed;
  ASSERT_OK(keyed.OpenProtected(**open_string));
  EXPECT_EQ(keyed.path(), path);
  const std::array<std::string, 2> statements = {"CREATE TABLE s (v TEXT);", "INSERT INTO s VALUES ('hidden');"};
  ASSERT_OK(keyed.ExecSqls(statements));
  // Closed first, so that the rows are in the file when its raw bytes are read.
  keyed.Close();
  const std::string raw = testing::ReadFile(path);
  // An unencrypted SQLite file begins with these 15 characters, and the inserted text would be
  // readable in it.
  EXPECT_NE(raw.substr(0, 15), "SQLite format 3");
  EXPECT_EQ(raw.find("hidden"), std::string::npos);

  baseDb wrong;
  const auto refused = wrong.Open(path, "00");
  ASSERT_FALSE(refused.has_value());
  // A wrong key is noticed while opening, not at the first query, and the store must then count as
  // closed.
  EXPECT_EQ(refused.error().message(), "configure '" + path + "': file is not a database");
  EXPECT_FALSE(wrong.IsOpen());
}

}  // namespace
}  // namespace z7::db
