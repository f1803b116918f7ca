#include "tools/diagnostics/status.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "lib/base/fd_io.h"
#include "lib/crypto/master_key_at_rest.h"
#include "lib/db/verifier_db.h"
#include "lib/device_uuid/device_signature.h"
#include "lib/utils/device_status.h"
#include "lib/utils/data_folder.h"
#include "tools/common/agent_socket.h"
#include "tools/common/installation.h"

namespace z7::tools {
namespace {

namespace fs = std::filesystem;

// The fallback stands in for a failed read only; content that was read is shown as it is.
std::string DataFileOr(const utils::DataFolder& data, std::string_view name, std::string_view missing) {
  auto content = base::ReadWholeFile(data.Path(name));
  return content ? *content : std::string(missing);
}

// Each unit starts at ten of its own, so small values keep their precision: 10239 prints as "10239
// bytes" and 10240 as "10 KiB". Division rounds down, so 11263 is still "10 KiB".
std::string Size(off_t bytes) {
  if (bytes < 10 * 1024) return fmt::format("{} bytes", bytes);
  if (bytes < 10 * 1024 * 1024) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} MiB", bytes / (1024 * 1024));
}

// Rows of a table, read without changing the file; the error says why there is no count.
base::Result<long> CountRows(const std::string& path, const char* table) {
  sqlite3* db = nullptr;
  // Read-only mode also keeps SQLite from creating a file that is not there.
  const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  // SQLite normally hands back a handle even when opening fails, and that handle carries the
  // message. Without one, only the result code can be put into words.
  base::Result<long> count = base::Unexpected(base::Error(db ? sqlite3_errmsg(db) : sqlite3_errstr(opened)));
  if (opened == SQLITE_OK) {
    // The agent may hold a lock while it writes, so the query waits for up to a second before it
    // gives up as busy.
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* statement = nullptr;
    // A table name cannot be a bound parameter, so it goes into the statement text and must come
    // from a constant, as it does in GatherStatus.
    const std::string sql = fmt::format("SELECT count(*) FROM {}", table);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    } else {
      count = base::Unexpected(base::Error(sqlite3_errmsg(db)));
    }
    // The statement has to go before the connection, because sqlite3_close refuses to close while
    // one is still open. Both calls accept null, which covers a failed prepare or open.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

struct Store {
  std::string_view file;
  const char* table;     // null: only the size is shown
  std::string_view row;  // what one row is, and many
  std::string_view rows;
};

std::string StoreLine(const utils::DataFolder& data, const Store& store) {
  const std::string path = data.Path(store.file);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "not created yet";
  // A store without a table is never opened, only measured.
  if (store.table == nullptr) return fmt::format("{} (its rows are for the agent only)", Size(info.st_size));
  auto rows = CountRows(path, store.table);
  if (!rows) return fmt::format("{} (rows not counted: {})", Size(info.st_size), rows.error());
  return fmt::format("{}, {} {}", Size(info.st_size), *rows, *rows == 1 ? store.row : store.rows);
}

std::string Readiness(const std::string& socket, std::string_view action, std::string_view yes, std::string_view no) {
  auto ready = AskAgentReady(socket, action);
  // A question that failed is kept apart from a plain no, so "unknown" does not pass for "not
  // connected".
  if (!ready) return fmt::format("unknown ({})", ready.error());
  return std::string(*ready ? yes : no);
}

}  // namespace

std::vector<StatusLine> GatherStatus() {
  auto root = utils::SystemRoot::FromProcess();
  if (!root) return {{"system root", fmt::format("unknown ({})", root.error())}};
  auto data = utils::DataFolder::Of(*root);
  if (!data) return {{"data folder", fmt::format("unknown ({})", data.error())}};
  std::vector<StatusLine> lines;
  lines.push_back({"data folder", data->dir()});
  auto status = base::ReadWholeFile(data->Path(utils::kDeviceStatusFile));
  lines.push_back({"device status", status ? *status : "none (not set up)"});
  lines.push_back({"next", status ? std::string(utils::WhatHappensNext(*status))
                                  : fmt::format("set the PC up: {}", kSetUpCommand)});

  std::string device = "unknown (no device_signature)";
  if (auto signature = device_uuid::LoadFromFile(data->Path("device_signature"))) device = signature->BiosUuid;
  lines.push_back({"device", device});
  lines.push_back({"tenant", DataFileOr(*data, "tenant", "none")});
  lines.push_back({"domain", DataFileOr(*data, "domain", "none")});
  lines.push_back(
      {"agent version", DataFileOr(*data, "agent_version", "not recorded yet (the agent records it at start)")});

  const std::string socket = AgentSocketPath(*root);
  const bool running = AgentAnswers(socket);
  lines.push_back({"agent", running ? fmt::format("running (answers on {})", socket) : "not running"});
  if (running) {
    lines.push_back({"cloud connection", Readiness(socket, "check_websocket_connected", "connected", "not connected")});
    lines.push_back({"master key", Readiness(socket, "check_master_key", "held", "not held yet")});
  } else {
    lines.push_back({"cloud connection", "none (the agent is not running)"});
  }

  std::string copy = "none (kept in memory only, or not received yet)";
  if (std::error_code ec; fs::exists(data->Path(crypto::kSealedMasterKeyFile), ec)) {
    auto sealing = crypto::SealingOfCopy(data->Path(crypto::kSealedMasterKeyFile));
    copy = !sealing            ? fmt::format("unreadable ({})", sealing.error())
           : *sealing == "tpm" ? "sealed to this PC's TPM"
                               : fmt::format("sealed under {}", *sealing);
  }
  lines.push_back({"master key copy", copy});

  const Store stores[] = {
      {db::kVerifierDbName, nullptr, "", ""},
      {"random.db", "user", "user", "users"},
      {"activity.db", "activity_cache", "activity waiting for upload", "activities waiting for upload"}};
  for (const Store& store : stores) lines.push_back({std::string(store.file), StoreLine(*data, store)});
  return lines;
}

std::string FormatStatus(const std::vector<StatusLine>& lines) {
  std::string text;
  // "cloud connection" has 16 characters, so a width of 17 keeps the values in one column. A
  // longer name is not cut; it pushes its value to the right.
  for (const StatusLine& line : lines) text += fmt::format("{:<17} {}\n", line.name, line.value);
  return text;
}

}  // namespace z7::tools
