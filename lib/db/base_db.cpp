/*
 * Runs SQL on one SQLite connection, with each piece of work as a transaction under mu_. Open, or
 * OpenProtected for a keyed store, has to come first; TxExec then wraps a function in BEGIN and
 * COMMIT, and ExecSqls goes through it. These commands and the callers' statements share one
 * statement cache, which Close empties before it lets the connection go.
 */
#include "lib/db/base_db.h"

#include <openssl/crypto.h>

#include "lib/db/log.h"

namespace z7::db {
namespace {

constexpr std::string_view kKeyParameter = "?_key=";

}  // namespace

const base::Error& ErrUserNotFound() {
  static const base::Error error("user not found");
  return error;
}

// On an open store this succeeds at once, without looking at path or key. db_ is set only after
// the last step, so a failed Open leaves the store closed and can be repeated.
base::Result<void> baseDb::Open(const std::string& path, std::string_view key) {
  std::lock_guard lock(mu_);
  if (db_ != nullptr) return {};
  sqlite3* db = nullptr;
  const int opened =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  auto fail = [&](std::string_view what) {
    // SQLite can hand out a handle even when opening fails; the message is read from it before it
    // is closed.
    base::Error error = SqliteError(db, fmt::format("{} '{}'", what, path));
    sqlite3_close(db);
    return base::Unexpected(error);
  };
  if (opened != SQLITE_OK) return fail("open");
  sqlite3_busy_timeout(db, 5000);
  if (!key.empty() && sqlite3_key_v2(db, "main", key.data(), static_cast<int>(key.size())) != SQLITE_OK) {
    return fail("key");
  }
  // Setting a key does not test it: a wrong one shows up here, as "file is not a database".
  if (sqlite3_exec(db, "PRAGMA locking_mode = NORMAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return fail("configure");
  }
  db_ = db;
  path_ = path;
  return {};
}

base::Result<void> baseDb::OpenProtected(crypto::Protector& open_string) {
  auto text = open_string.NewString();
  if (!text) return base::Unexpected(text.error());
  // The last match counts, so a path that holds the marker itself is still split in front of the
  // key.
  const size_t at = text->rfind(kKeyParameter);
  base::Result<void> opened;
  if (at == std::string_view::npos) {
    opened = base::Unexpected(base::Error("open string carries no key"));
  } else {
    opened = Open(std::string(text->substr(0, at)), text->substr(at + kKeyParameter.size()));
  }
  (void)open_string.DestroyString();
  return opened;
}

void baseDb::Close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return;
  statements_.Clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool baseDb::IsOpen() const { return db_ != nullptr; }

void baseDb::ReleaseCache() {
  std::lock_guard lock(mu_);
  if (db_ != nullptr) sqlite3_db_release_memory(db_);
}

std::int64_t baseDb::CacheBytes() {
  std::lock_guard lock(mu_);
  int current = 0, highest = 0;
  if (db_ == nullptr || sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) != SQLITE_OK)
    return 0;
  return current;
}

// fn must work through its Tx: calling TxExec, Open or Close of the same store would lock mu_ a
// second time.
base::Result<void> baseDb::TxExec(const stmtExecFn& fn) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Unexpected(base::Error(fmt::format("DB '{}' hasn't been initialized", path_)));
  if (auto begun = run("BEGIN"); !begun) return base::Unexpected(base::Errorf("begin transaction ({})", begun.error()));
  auto rollback = [this] {
    if (auto undone = run("ROLLBACK"); !undone) Log().Error("rollback ({})", undone.error());
  };
  Tx tx(db_, statements_);
  if (auto done = fn(tx); !done) {
    // Some failures (a full disk, for one) have rolled the transaction back already.
    if (sqlite3_get_autocommit(db_) == 0) rollback();
    return done;
  }
  if (auto committed = run("COMMIT"); !committed) {
    // A failed COMMIT can leave the transaction open, which would make the next BEGIN fail. The
    // error is taken before the rollback, so the caller sees why the commit failed.
    base::Error error = base::Errorf("commit ({})", committed.error());
    if (sqlite3_get_autocommit(db_) == 0) rollback();
    return base::Unexpected(error);
  }
  return {};
}

// The caller holds mu_.
base::Result<void> baseDb::run(std::string_view sql) {
  auto stmt = statements_.Take(db_, sql);
  if (!stmt) return base::Unexpected(stmt.error());
  if (!stmt->Exec()) return base::Unexpected(SqliteError(db_, sql));
  return {};
}

base::Result<void> baseDb::ExecSqls(std::span<const std::string> statements) {
  return TxExec([&](Tx& tx) -> base::Result<void> {
    for (const std::string& sql : statements) {
      // Prepared only when its turn comes, so a statement can use a table that an earlier one in
      // the list creates.
      auto stmt = tx.prepare(sql);
      if (!stmt) return base::Unexpected(base::Errorf("failed to prepare statement: '{}' ({})", sql, stmt.error()));
      if (auto done = stmt->Exec(); !done) {
        return base::Unexpected(base::Errorf("stmt.Exec ({}), sql: '{}'", done.error(), sql));
      }
    }
    return {};
  });
}

base::Result<std::unique_ptr<crypto::Protector>> createProtectedDbPath(crypto::Protector& key,
                                                                       const std::string& path) {
  auto hex = key.NewHexString();
  if (!hex) return base::Unexpected(hex.error());
  std::string buffer;
  // Room for the whole text up front: growing the buffer would leave copies of the key in freed
  // memory that the wipe below cannot reach.
  buffer.reserve(path.size() + kKeyParameter.size() + hex->size());
  buffer.append(path).append(kKeyParameter).append(*hex);
  (void)key.DestroyHexString();
  auto holder = std::make_unique<crypto::Protector>();
  auto set = holder->Set(buffer);  // wipes the buffer
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (!set) return base::Unexpected(set.error());
  return holder;
}

}  // namespace z7::db
