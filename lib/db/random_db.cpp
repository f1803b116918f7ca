/*
 * Keeps user rows and sealed keys in two SQLite tables, user and random. InitWithPath has to
 * succeed first; the other methods then run their SQL on the shared connection db_, through
 * TxExec, ExecSqls or ExecSqlWithArgs. Values reach the SQL as bound parameters, and only fixed
 * column names are formatted into it. Key bytes pass through unchanged, so sealing and opening
 * them is the caller's work.
 */
#include "lib/db/random_db.h"

#include <sys/stat.h>

#include <array>

#include "lib/db/log.h"

namespace z7::db {
namespace {

// IF NOT EXISTS lets this run on every open without touching existing rows. It also means that a
// column added here does not appear in a table that is already there.
const std::array<std::string, 3> kRandomSchema = {
    "CREATE TABLE IF NOT EXISTS user (userid TEXT NOT NULL PRIMARY KEY, username TEXT NOT NULL COLLATE NOCASE UNIQUE, "
    "fullname TEXT COLLATE NOCASE, pw_dirty INTEGER NOT NULL, hash_type TEXT NOT NULL, hash_meta TEXT NOT NULL, "
    "last_login INTEGER DEFAULT 0 NOT NULL);",
    "CREATE INDEX IF NOT EXISTS user_name_idx ON user(username, fullname);",
    "CREATE TABLE IF NOT EXISTS random (userid TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL, type INTEGER NOT NULL, "
    "algo TEXT NOT NULL);",
};

// GetUser reads these by position, from 0 for userid to 6 for last_login, so a change of order
// here needs the same change there.
constexpr std::string_view kUserColumns = "userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login";

}  // namespace

// A store that is already open returns success at once, without looking at path.
base::Result<void> randomDb::InitWithPath(const std::string& path) {
  if (db_.IsOpen()) return {};
  if (auto opened = db_.Open(path); !opened) return opened;
  auto created = db_.ExecSqls(kRandomSchema);
  if (!created) {
    db_.Close();  // the next start-up tries again from scratch
    return created;
  }
  // The file has to exist by now, so this follows the open. A failure is logged but not returned,
  // and the store stays open.
  if (::chmod(path.c_str(), 0600) != 0) Log().Error("Failed to change random db to proper permission");
  return created;
}

base::Result<void> randomDb::InsertUser(std::span<const RandomDbUserCtx> users) {
  // REPLACE deletes the old row, so the subquery fetches its last_login by id. With 111 stored and
  // 999 passed, 111 stays; for a new id the subquery gives NULL and COALESCE takes the passed
  // value. REPLACE also deletes a row of another id whose username matches without case, and that
  // row's last_login is not carried over.
  const std::string sql =
      "REPLACE INTO user (userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login) VALUES "
      "(?,?,?,?,?,?,COALESCE((SELECT last_login FROM user WHERE userid=?), ?))";
  return db_.ExecSqlWithArgs<RandomDbUserCtx>(users, sql, [](Statement& stmt, const RandomDbUserCtx& u) {
    // UserID is bound twice: as the row's key and, in seventh place, for the subquery.
    auto bound = stmt.Bind(u.UserID, u.Username, u.FullName, u.PwDirty, u.HashType, u.HashMeta, u.UserID, u.LastLogin);
    return bound ? stmt.Exec() : bound;
  });
}

base::Result<void> randomDb::DeleteUser(const std::string& user_id) {
  return db_.TxExec([&](Tx& tx) -> base::Result<void> {
    for (const char* sql : {"DELETE FROM user WHERE userid=?;", "DELETE FROM random WHERE userid=?;"}) {
      auto stmt = tx.prepare(sql);
      if (!stmt) return base::Unexpected(base::Errorf("failed to prepare statement: '{}' ({})", sql, stmt.error()));
      auto done = stmt->Bind(user_id);
      if (done) done = stmt->Exec();
      if (!done) return base::Unexpected(base::Errorf("stmt.Exec ({}), sql: '{}'", done.error(), sql));
    }
    return {};
  });
}

base::Result<void> randomDb::DeleteAllUsers() {
  const std::array<std::string, 2> statements = {"DELETE FROM user;", "DELETE FROM random;"};
  return db_.ExecSqls(statements);
}

base::Result<RandomDbUserCtx> randomDb::GetUser(const std::string& user_id, const std::string& username) {
  if (user_id.empty() && username.empty()) return base::Unexpected(base::Error("need to specify userID or username"));
  const std::string sql =
      fmt::format("SELECT {} FROM user WHERE {}=?", kUserColumns, user_id.empty() ? "username" : "userid");
  RandomDbUserCtx user;
  auto read = db_.TxExec([&](Tx& tx) -> base::Result<void> {
    auto stmt = tx.prepare(sql);
    if (!stmt) return base::Unexpected(base::Errorf("row error, sql: '{}' ({})", sql, stmt.error()));
    if (auto bound = stmt->Bind(user_id.empty() ? username : user_id); !bound) {
      return base::Unexpected(base::Errorf("row error, sql: '{}' ({})", sql, bound.error()));
    }
    auto row = stmt->Step();
    if (!row) return base::Unexpected(base::Errorf("row error, sql: '{}' ({})", sql, row.error()));
    if (!*row) return base::Unexpected(ErrUserNotFound());
    user = {stmt->Text(0), stmt->Text(1), stmt->Text(2), stmt->Int(3) != 0, stmt->Text(4), stmt->Text(5), stmt->Int(6)};
    return {};
  });
  if (!read) return base::Unexpected(read.error());
  return user;
}

base::Result<void> randomDb::SetRandomKey(EncType type, std::span<const std::uint8_t> sealed) {
  return db_.TxExec([&](Tx& tx) -> base::Result<void> {
    // The new row's userid is fixed to 'device' and userid is the primary key, so a plain INSERT
    // over the existing device row would fail. The delete by type clears it first.
    auto removed = tx.prepare("DELETE FROM random WHERE type=?");
    if (!removed) return base::Unexpected(removed.error());
    if (auto bound = removed->Bind(static_cast<int>(type)); !bound) return bound;
    if (auto done = removed->Exec(); !done) return done;
    auto inserted = tx.prepare("INSERT INTO random (userid, value, type, algo) VALUES ('device',?,?,'gcm')");
    if (!inserted) return base::Unexpected(inserted.error());
    if (auto bound = inserted->Bind(sealed, static_cast<int>(type)); !bound) return bound;
    return inserted->Exec();
  });
}

base::Result<std::string> randomDb::randomKey(EncType type) {
  const std::string sql = "SELECT value FROM random WHERE type=?";
  std::string value;
  auto read = db_.TxExec([&](Tx& tx) -> base::Result<void> {
    auto stmt = tx.prepare(sql);
    if (!stmt) return base::Unexpected(base::Errorf("row error, sql: '{}' ({})", sql, stmt.error()));
    if (auto bound = stmt->Bind(static_cast<int>(type)); !bound) {
      return base::Unexpected(base::Errorf("row error, sql: '{}' ({})", sql, bound.error()));
    }
    auto row = stmt->Step();
    if (!row) return base::Unexpected(base::Errorf("row error, sql: '{}' ({})", sql, row.error()));
    // RandomDbTest compares this whole message, SQL included.
    if (!*row)
      return base::Unexpected(
          base::Errorf("failed to find key, sql '{}' ({})", sql, base::Error("no rows in result set")));
    value = stmt->Blob(0);
    return {};
  });
  if (!read) return base::Unexpected(read.error());
  return value;
}

}  // namespace z7::db
