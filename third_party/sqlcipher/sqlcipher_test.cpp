// The SQLCipher build itself: a keyed database is encrypted on disk, opens again with its key
// and refuses every other key.
#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "test/support/temp_root.h"

namespace z7 {
namespace {

// Opens the file, applies the key and runs the statement; the SQLite result code.
int RunSql(const std::string& path, const std::string& key, const std::string& sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open(path.c_str(), &db);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, ("PRAGMA key = \"" + key + "\";").c_str(), nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc;
}

TEST(SqlCipherTest, KeyedDatabaseIsEncryptedAndOpensOnlyWithItsKey) {
  testing::TempRoot root;
  const std::string path = root.Path("keyed.db");
  ASSERT_EQ(RunSql(path, "00112233445566778899aabbccddeeff", "CREATE TABLE t(x TEXT); INSERT INTO t VALUES('secret');"),
            SQLITE_OK);

  const std::string raw = testing::ReadFile(path);
  ASSERT_GE(raw.size(), 4096u);
  EXPECT_NE(raw.substr(0, 15), "SQLite format 3");
  EXPECT_EQ(raw.find("secret"), std::string::npos);

  EXPECT_EQ(RunSql(path, "00112233445566778899aabbccddeeff", "SELECT count(*) FROM t;"), SQLITE_OK);
  EXPECT_EQ(RunSql(path, "ffeeddccbbaa99887766554433221100", "SELECT count(*) FROM t;"), SQLITE_NOTADB);
}

TEST(SqlCipherTest, ReportsSqlCipherFour) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA cipher_version;", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  const std::string version = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  EXPECT_TRUE(version.starts_with("4.")) << version;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace
}  // namespace z7
