// A prepared SQLite statement: parameters bound by position, rows read column by column.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace z7::db {

class StatementCache;

class Statement {
 public:
  // A statement from `home` goes back there when destroyed; one without is finalized.
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::string sql, StatementCache* home = nullptr)
      : db_(db), stmt_(stmt), sql_(std::move(sql)), home_(home) {}
  ~Statement();
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), sql_(std::move(other.sql_)), home_(other.home_) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds parameters 1, 2, ... in order, after clearing earlier bindings.
  template <typename... Values>
  base::Result<void> Bind(const Values&... values) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    int index = 0;
    base::Result<void> result;
    ((result = result ? BindOne(++index, values) : result), ...);
    return result;
  }
  // Runs the statement to its end (for statements that return no rows).
  base::Result<void> Exec();
  // The next row: true when there is one, false at the end.
  base::Result<bool> Step();

  std::string Text(int column) const;
  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string Blob(int column) const;
  // The first of the leading `columns` columns of the current row that is NULL, or -1.
  int FirstNullColumn(int columns) const {
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_type(stmt_, c) == SQLITE_NULL) return c;
    }
    return -1;
  }

  const std::string& sql() const { return sql_; }

 private:
  base::Result<void> BindOne(int index, std::string_view text);
  base::Result<void> BindOne(int index, const std::string& text) { return BindOne(index, std::string_view(text)); }
  base::Result<void> BindOne(int index, const char* text) { return BindOne(index, std::string_view(text)); }
  base::Result<void> BindOne(int index, std::int64_t number);
  base::Result<void> BindOne(int index, int number) { return BindOne(index, static_cast<std::int64_t>(number)); }
  base::Result<void> BindOne(int index, std::uint64_t number) {
    return BindOne(index, static_cast<std::int64_t>(number));
  }
  base::Result<void> BindOne(int index, bool flag) { return BindOne(index, static_cast<std::int64_t>(flag ? 1 : 0)); }
  base::Result<void> BindOne(int index, std::span<const std::uint8_t> blob);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::string sql_;
  StatementCache* home_;
};

// Every error that SQLite reported is this error or wraps it.
const base::Error& ErrSqlite();
// The error of the last call on the connection: "<what>: <SQLite message>", wrapping
// ErrSqlite and carrying the operating-system error that SQLite recorded, if any.
base::Error SqliteError(sqlite3* db, std::string_view what);
// The same from its parts.
base::Error SqliteError(std::string message, int system_errno);

}  // namespace z7::db
