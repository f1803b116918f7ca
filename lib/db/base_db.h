// The common base of the agent's SQLite databases: one connection per store, transactions
// that roll back on any failure, batches that apply one prepared statement to a list of
// entries (all or nothing), and the key-carrying open string kept in protected memory.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/protector.h"
#include "lib/db/statement.h"
#include "lib/db/statement_cache.h"

namespace z7::db {

// Returned when a lookup finds no row.
const base::Error& ErrUserNotFound();

// An open transaction: statements prepared through it run inside it. They come from the
// connection's statement cache and go back to it when destroyed, which must happen before
// the transaction ends.
class Tx {
 public:
  Tx(sqlite3* db, StatementCache& statements) : db_(db), statements_(statements) {}
  base::Result<Statement> prepare(std::string_view sql) { return statements_.Take(db_, sql); }

 private:
  sqlite3* db_;
  StatementCache& statements_;
};

class baseDb {
 public:
  using stmtExecFn = std::function<base::Result<void>(Tx&)>;
  template <typename Entry>
  using fillStmtFn = std::function<base::Result<void>(Statement&, const Entry&)>;

  baseDb() = default;
  ~baseDb() { Close(); }
  baseDb(const baseDb&) = delete;
  baseDb& operator=(const baseDb&) = delete;

  // Opens (creating) the file with the connection settings: busy time-out 5000 ms, the key
  // (a passphrase text) when one is given, then locking mode and synchronous NORMAL.
  base::Result<void> Open(const std::string& path, std::string_view key = {});
  // Opens from a key-carrying open string ("<path>?_key=<hex key>") held in protected memory.
  base::Result<void> OpenProtected(crypto::Protector& open_string);
  void Close();
  bool IsOpen() const;
  // The file path the store was opened with (never the open string).
  const std::string& path() const { return path_; }

  // Empties the connection's page cache (it refills as rows are read): after a burst of writes
  // it holds up to the cache size (2 MB) that the store seldom needs again.
  void ReleaseCache();
  // What the page cache holds now, in bytes.
  std::int64_t CacheBytes();

  // Runs fn inside one transaction: committed when fn succeeds, rolled back otherwise.
  base::Result<void> TxExec(const stmtExecFn& fn);

  // Prepares the statement once and fills it for every entry, inside one transaction.
  template <typename Entry>
  base::Result<void> ExecSqlWithArgs(std::span<const Entry> entries, const std::string& sql,
                                     const fillStmtFn<Entry>& fill) {
    return TxExec([&](Tx& tx) -> base::Result<void> {
      auto stmt = tx.prepare(sql);
      if (!stmt) return base::Unexpected(base::Errorf("failed to prepare statement: '{}' ({})", sql, stmt.error()));
      for (const Entry& entry : entries) {
        if (auto filled = fill(*stmt, entry); !filled) {
          return base::Unexpected(
              base::Errorf("fill statement failed, sql: '{}', entry: {} ({})", sql, Describe(entry), filled.error()));
        }
      }
      return {};
    });
  }

  // Prepares and runs each statement without parameters, in order, inside one transaction.
  base::Result<void> ExecSqls(std::span<const std::string> statements);

 private:
  template <typename Entry>
  static std::string Describe(const Entry& entry) {
    if constexpr (fmt::is_formattable<Entry>::value) {
      return fmt::format("{}", entry);
    } else {
      return "{...}";
    }
  }

  // Runs a statement without parameters or rows (BEGIN, COMMIT, ROLLBACK) from the cache.
  base::Result<void> run(std::string_view sql);

  std::mutex mu_;  // one transaction at a time on the store's connection
  sqlite3* db_ = nullptr;
  StatementCache statements_{kKeptStatements};  // guarded by mu_
  static constexpr size_t kKeptStatements = 16;
  std::string path_;
};

// Builds "<path>?_key=<hex of the key>" in a new protected holder; the key holder's
// hexadecimal form is wiped again on every path.
base::Result<std::unique_ptr<crypto::Protector>> createProtectedDbPath(crypto::Protector& key, const std::string& path);

}  // namespace z7::db
