#include "lib/db/statement_cache.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

namespace z7::db {
namespace {

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    Exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);");
  }
  void TearDown() override {
    cache_.Clear();
    // sqlite3_close, unlike close_v2, refuses while a statement is left unfinalized.
    EXPECT_EQ(sqlite3_close(db_), SQLITE_OK);
  }
  void Exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  // Statements prepared on the connection and not yet finalized.
  int PreparedStatements() {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s != nullptr; s = sqlite3_next_stmt(db_, s)) ++n;
    return n;
  }
  // Takes `sql`, steps it once and gives back the first column of its first row as text
  // ("NULL" for a null, "none" without a row).
  std::string FirstValue(std::string_view sql, std::optional<int> parameter = std::nullopt) {
    auto stmt = cache_.Take(db_, sql);
    if (!stmt) return "prepare failed: " + stmt.error().message();
    if (parameter) (void)stmt->Bind(*parameter);
    auto row = stmt->Step();
    if (!row) return "step failed: " + row.error().message();
    if (!*row) return "none";
    return stmt->FirstNullColumn(1) == 0 ? "NULL" : stmt->Text(0);
  }

  sqlite3* db_ = nullptr;
  StatementCache cache_{2};
};

TEST_F(StatementCacheTest, KeptStatementComesBackResetAndWithoutItsBindings) {
  EXPECT_EQ(FirstValue("SELECT ?1", 7), "7");
  EXPECT_EQ(PreparedStatements(), 1);
  // The same statement again: from its first row, and the earlier binding gone.
  EXPECT_EQ(FirstValue("SELECT ?1"), "NULL");
  EXPECT_EQ(FirstValue("SELECT ?1", 8), "8");
  EXPECT_EQ(PreparedStatements(), 1);
}

TEST_F(StatementCacheTest, StatementInUseIsNotHandedOutTwice) {
  auto first = cache_.Take(db_, "SELECT x FROM t");
  ASSERT_OK(first);
  ASSERT_EQ(first->Step(), true);
  auto second = cache_.Take(db_, "SELECT x FROM t");
  ASSERT_OK(second);
  EXPECT_EQ(PreparedStatements(), 2);
  // Each runs on its own: the second starts at the first row while the first is past it.
  ASSERT_EQ(second->Step(), true);
  EXPECT_EQ(second->Text(0), "1");
  EXPECT_EQ(first->Step(), false);
}

TEST_F(StatementCacheTest, BeyondItsCapacityTheLeastRecentlyReturnedIsFinalized) {
  EXPECT_EQ(FirstValue("SELECT 1"), "1");
  EXPECT_EQ(FirstValue("SELECT 2"), "2");
  EXPECT_EQ(FirstValue("SELECT 1"), "1");  // now "SELECT 2" is the least recent
  EXPECT_EQ(FirstValue("SELECT 3"), "3");
  EXPECT_EQ(PreparedStatements(), 2);
  for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s != nullptr; s = sqlite3_next_stmt(db_, s)) {
    EXPECT_STRNE(sqlite3_sql(s), "SELECT 2");
  }
}

TEST_F(StatementCacheTest, KeptStatementsNeitherBlockNorSurviveASchemaChange) {
  EXPECT_EQ(FirstValue("SELECT x FROM t"), "1");
  // A kept statement holds no lock on the table it reads...
  Exec("DROP TABLE t; CREATE TABLE t (y TEXT, x INTEGER); INSERT INTO t VALUES ('a', 5);");
  // ...and is prepared again against the new schema.
  EXPECT_EQ(FirstValue("SELECT x FROM t"), "5");
}

TEST_F(StatementCacheTest, SqlThatDoesNotPrepareIsAnErrorNamingTheStep) {
  EXPECT_EQ(FirstValue("SELECT FROM nowhere"), "prepare failed: prepare: near \"FROM\": syntax error");
  EXPECT_EQ(PreparedStatements(), 0);
}

}  // namespace
}  // namespace z7::db
