/*
 * Wraps the SQLite calls that bind, step and read a prepared statement, and turns their failures
 * into errors built on ErrSqlite. A statement is bound, then stepped, and its columns are read
 * while a row is current. On destruction the handle goes back to its cache or is finalized.
 */
#include "lib/db/statement.h"

#include "lib/db/statement_cache.h"

namespace z7::db {

const base::Error& ErrSqlite() {
  static const base::Error error("SQLite error");
  return error;
}

// Call it before anything else uses the connection, since SQLite keeps only the latest error. A
// null `db` is reported as out of memory.
base::Error SqliteError(sqlite3* db, std::string_view what) {
  return SqliteError(fmt::format("{}: {}", what, db != nullptr ? sqlite3_errmsg(db) : "out of memory"),
                     db != nullptr ? sqlite3_system_errno(db) : 0);
}

base::Error SqliteError(std::string message, int system_errno) {
  if (system_errno == 0) return base::Error::Wrap(std::move(message), ErrSqlite());
  return base::Error::Wrap(std::move(message), ErrSqlite(), std::error_code(system_errno, std::generic_category()));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away once this
// returns.
base::Result<void> Statement::BindOne(int index, std::string_view text) {
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return base::Unexpected(SqliteError(db_, fmt::format("bind parameter {}", index)));
  }
  return {};
}

base::Result<void> Statement::BindOne(int index, std::int64_t number) {
  if (sqlite3_bind_int64(stmt_, index, number) != SQLITE_OK) {
    return base::Unexpected(SqliteError(db_, fmt::format("bind parameter {}", index)));
  }
  return {};
}

base::Result<void> Statement::BindOne(int index, std::span<const std::uint8_t> blob) {
  if (sqlite3_bind_blob(stmt_, index, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return base::Unexpected(SqliteError(db_, fmt::format("bind parameter {}", index)));
  }
  return {};
}

// A moved-from statement holds null and gives nothing back. The cache must outlive the statements
// it handed out.
Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (home_ != nullptr) {
    home_->Give(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

base::Result<void> Statement::Exec() {
  for (;;) {
    auto row = Step();
    if (!row) return base::Unexpected(row.error());
    if (!*row) return {};
  }
}

base::Result<bool> Statement::Step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return base::Unexpected(SqliteError(db_, "step"));
  }
}

// The length is asked for after the text, since the conversion to text can change it. NULL reads
// as an empty string; FirstNullColumn tells the two apart.
std::string Statement::Text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return text != nullptr ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::string Statement::Blob(int column) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  return data != nullptr ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

}  // namespace z7::db
