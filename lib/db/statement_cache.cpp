/*
 * Lends out prepared statements by exact SQL text, so SQL that differs by one space is prepared
 * separately.
 */
#include "lib/db/statement_cache.h"

#include <algorithm>

namespace z7::db {

base::Result<Statement> StatementCache::Take(sqlite3* db, std::string_view sql) {
  auto kept = std::find_if(kept_.begin(), kept_.end(), [&](const auto& entry) { return entry.first == sql; });
  if (kept != kept_.end()) {
    Statement statement(db, kept->second, std::move(kept->first), this);
    // Leaving the list while in use is what keeps the handle from being lent twice or finalized by
    // Give.
    kept_.erase(kept);
    return statement;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return base::Unexpected(SqliteError(db, "prepare"));
  }
  return Statement(db, stmt, std::string(sql), this);
}

void StatementCache::Give(std::string sql, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (capacity_ == 0) {
    sqlite3_finalize(stmt);
    return;
  }
  // With capacity 2 and A, B kept, returning C finalizes A and leaves B, C.
  if (kept_.size() >= capacity_) {
    sqlite3_finalize(kept_.front().second);
    kept_.erase(kept_.begin());
  }
  kept_.emplace_back(std::move(sql), stmt);
}

void StatementCache::Clear() {
  for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
  kept_.clear();
}

}  // namespace z7::db
