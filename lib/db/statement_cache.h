// Prepared statements kept for reuse on one connection. Preparing parses and plans the SQL,
// which costs more than running a short look-up, and the same few statements run on every
// sign-in and every synchronised record.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/db/statement.h"

namespace z7::db {

// Not thread-safe: the owner of the connection guards it with the connection's lock.
class StatementCache {
 public:
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // A kept statement for `sql`, or a newly prepared one. Either way it comes back here,
  // reset and without bindings, when the returned Statement is destroyed. A statement in use
  // is not handed out twice: asking again for the same SQL meanwhile prepares another.
  base::Result<Statement> Take(sqlite3* db, std::string_view sql);
  // Finalizes every kept statement: before the connection closes.
  void Clear();

 private:
  friend class Statement;
  // Keeps a statement that was handed out; beyond the capacity the least recently returned
  // one is finalized.
  void Give(std::string sql, sqlite3_stmt* stmt);

  const size_t capacity_;
  std::vector<std::pair<std::string, sqlite3_stmt*>> kept_;  // least recently returned first
};

}  // namespace z7::db
