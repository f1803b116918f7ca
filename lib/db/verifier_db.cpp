/*
 * Keeps the users' verifier records in SQLite, together with the time each user was last confirmed
 * and the latest time seen. InitWithPath opens the store, first building a missing one under a
 * temporary name. Insert then writes a record, its confirmation and the latest time in one
 * transaction, and SinceConfirmed measures a confirmation's age from the later of the clock and
 * that stored time. Failures in the store's reads and writes pass through AfterFailure, which runs
 * the upgrade diagnostic and keeps the original error. cleanUpDB removes the store while holding
 * the section lock.
 */
#include "lib/identity/identity.h"
#include "lib/db/verifier_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "lib/crypto/file_encryption.h"
#include "lib/db/log.h"
#include "lib/db/random_db.h"
#include "lib/utils/config_manager.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/service_abort.h"

namespace z7::db {
namespace {

// Beside the users: when the directory last confirmed each (seconds since the epoch), and the
// latest time the store has seen, which a clock set back does not move back.
const std::array<std::string, 4> kVerifierSchema = {
    "CREATE TABLE IF NOT EXISTS user_table (userid TEXT NOT NULL PRIMARY KEY, username TEXT COLLATE NOCASE NOT NULL "
    "UNIQUE, display_name TEXT COLLATE NOCASE NOT NULL, hash_type TEXT, hash_meta TEXT, srp_verifier TEXT NOT NULL, "
    "srp_salt TEXT NOT NULL, user_status TEXT NOT NULL, uid INTEGER, gid INTEGER, totp_key TEXT, privilege TEXT, "
    "version INTEGER);",
    "CREATE INDEX IF NOT EXISTS user_table_userid_idx ON user_table(userid);",
    "CREATE TABLE IF NOT EXISTS user_confirmed (userid TEXT NOT NULL PRIMARY KEY, confirmed_at INTEGER NOT NULL);",
    "CREATE TABLE IF NOT EXISTS latest_time (id INTEGER PRIMARY KEY CHECK (id = 0), seen_at INTEGER NOT NULL);",
};

// Moves the latest time seen on to `now`, unless it is later already.
constexpr std::string_view kSeeTime =
    "INSERT INTO latest_time (id, seen_at) VALUES (0, ?) ON CONFLICT(id) DO UPDATE SET seen_at = "
    "max(seen_at, excluded.seen_at)";

// How far the stored latest time may fall behind before a look-up moves it on.
constexpr std::int64_t kSeeTimeEverySeconds = 3600;

// Prepares and runs one statement of the transaction with the values bound.
template <typename... Values>
base::Result<void> Run(Tx& tx, std::string_view sql, const Values&... values) {
  auto stmt = tx.prepare(sql);
  if (!stmt) return base::Unexpected(stmt.error());
  // A failed Bind skips Exec, so the statement does not run with values missing.
  auto done = stmt->Bind(values...);
  return done ? stmt->Exec() : done;
}

std::int64_t EpochSeconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// Insert's 13 placeholders and bound values, and the column numbers 0 to 12 in Get, follow this
// order. A new column has to be added to the schema, here and in both methods.
constexpr std::string_view kColumns =
    "userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, user_status, uid, gid, totp_key, "
    "privilege, version";

// SQLite names a rollback journal after its database, with "-journal" added. The unlink results
// are ignored because usually neither file exists.
void RemoveWithJournal(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink((path + "-journal").c_str());
}

// Runs the diagnostic on the system under `root` after a failure and hands the failure on.
template <typename T>
T AfterFailure(const utils::SystemRoot& root, T result) {
  // The diagnostic's own result is dropped, so the caller still sees the first failure.
  if (!result.has_value()) (void)checkSystemUpgrade(root);
  return result;
}

// The store's folder goes missing when an administrator removes it, and older installers did
// not lay it down; without it no store could ever be created.
base::Result<void> MakeMissingFolder(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  struct stat info {};
  // The folder is empty for a bare file name, which needs no folder made.
  if (folder.empty() || ::stat(folder.c_str(), &info) == 0) return {};
  // Only the last folder level is made, so a missing parent is an error. EEXIST is accepted
  // because another process may make the folder between the stat and this call.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Unexpected(base::Error::FromErrno(errno, fmt::format("make folder {}", folder)));
  }
  Log().Warn("made the missing folder '{}' of the verifier store", folder);
  return {};
}

}  // namespace

base::Result<void> verifierDb::Init(crypto::Protector& random_key) {
  return AfterFailure(root_, InitWithPath(random_key, path_));
}

// The file_protection setting picks the protection: "agent", also the default, opens the store
// with the random key; "system" adds a certificate, but only when the file is created; other
// values do neither. An in-memory path is neither keyed nor created through a temporary file,
// whatever the setting.
base::Result<void> verifierDb::InitWithPath(crypto::Protector& random_key, const std::string& path) {
  const std::string mode = settings_.GetConfig("file_protection").value_or("agent");
  const bool in_memory = path.find(":memory:") != std::string::npos;
  struct stat info {};
  // Only ENOENT counts as new. If stat fails for another reason, such as a denied folder, the code
  // goes on to open the path and does not build a store to move over it.
  const bool is_new = !in_memory && ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
  const bool keyed = !in_memory && mode == "agent";
  if (is_new) {
    if (auto folder = MakeMissingFolder(path); !folder) return folder;
    if (auto created = CreateProtected(random_key, keyed, mode == "system", path); !created) return created;
  }
  return OpenWithSchema(random_key, keyed, path);
}

base::Result<void> verifierDb::OpenWithSchema(crypto::Protector& random_key, bool keyed, const std::string& path) {
  base::Result<void> opened;
  if (keyed) {
    auto open_string = createProtectedDbPath(random_key, path);
    if (!open_string) return base::Unexpected(open_string.error());
    opened = db_.OpenProtected(**open_string);
  } else {
    opened = db_.Open(path);
  }
  if (!opened) return opened;
  auto created = db_.ExecSqls(kVerifierSchema);
  // Closed so that a store without its full schema is not left open for later calls.
  if (!created) db_.Close();
  return created;
}

// The new store is made under a temporary name and moved into place only once its protection
// steps have succeeded, so a store at the real path has always had them: a step that fails,
// or a crash part-way, leaves nothing that a later open would take unprotected.
base::Result<void> verifierDb::CreateProtected(crypto::Protector& random_key, bool keyed, bool with_cert,
                                               const std::string& path) {
  const std::string creating = path + ".creating";
  RemoveWithJournal(creating);  // a leftover (and its journal) must not seed the new store
  base::Result<void> result = OpenWithSchema(random_key, keyed, creating);
  // The steps below and the rename then work on a file that this connection no longer holds, and
  // InitWithPath opens the store again under its final name.
  db_.Close();
  if (result && with_cert) result = crypto::AddCert(root_, creating, identity::kServiceAccount);
  if (result) result = applyProxyPermissions(root_, creating);
  // Both names are in one folder, so the rename stays within a file system and, on POSIX, is
  // atomic: another process finds either no store or the finished one.
  if (result && ::rename(creating.c_str(), path.c_str()) != 0) {
    result = base::Unexpected(base::Error::FromErrno(errno, fmt::format("rename {} to {}", creating, path)));
  }
  if (!result) RemoveWithJournal(creating);
  return result;
}

// REPLACE also removes a record of another id with the same username, compared without case. The
// three statements are prepared once and bound anew for each user.
base::Result<void> verifierDb::Insert(std::span<const user::UserCtx> users,
                                      std::chrono::system_clock::time_point confirmed) {
  const std::string sql = fmt::format("REPLACE INTO user_table ({}) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", kColumns);
  const std::int64_t confirmed_at = EpochSeconds(confirmed);
  return AfterFailure(root_, db_.TxExec([&](Tx& tx) -> base::Result<void> {
    auto record = tx.prepare(sql);
    auto confirmation = tx.prepare("REPLACE INTO user_confirmed (userid, confirmed_at) VALUES (?, ?)");
    auto seen = tx.prepare(kSeeTime);
    for (auto* stmt : {&record, &confirmation, &seen}) {
      if (!*stmt) return base::Unexpected(base::Errorf("failed to prepare the insert ({})", stmt->error()));
    }
    for (const user::UserCtx& u : users) {
      auto done = record->Bind(u.UserID, u.Username, u.DisplayName, u.HashType, u.HashMeta, u.SrpVerifier, u.SrpSalt,
                               u.UserStatus, u.UID, u.GID, u.TOTPKey, u.Privilege, u.Version);
      if (done) done = record->Exec();
      if (done) done = confirmation->Bind(u.UserID, confirmed_at);
      if (done) done = confirmation->Exec();
      if (!done) return base::Unexpected(base::Errorf("insert of user {} ({})", u.UserID, done.error()));
    }
    // Runs even when users is empty. The time only moves forward: with 5000 stored, a confirmation
    // at 4000 leaves 5000.
    auto done = seen->Bind(confirmed_at);
    return done ? seen->Exec() : done;
  }));
}

// Only the UserID of each entry is used, and an id that is not stored is no error.
base::Result<void> verifierDb::Delete(std::span<const user::UserCtx> users) {
  return AfterFailure(root_, db_.TxExec([&](Tx& tx) -> base::Result<void> {
    for (std::string_view table : {"user_table", "user_confirmed"}) {
      auto stmt = tx.prepare(fmt::format("DELETE FROM {} WHERE userid = ?", table));
      if (!stmt) return base::Unexpected(base::Errorf("failed to prepare the delete ({})", stmt.error()));
      for (const user::UserCtx& u : users) {
        auto done = stmt->Bind(u.UserID);
        if (done) done = stmt->Exec();
        if (!done) return base::Unexpected(base::Errorf("delete of user {} ({})", u.UserID, done.error()));
      }
    }
    return {};
  }));
}

// The latest_time row stays, so emptying the store does not forget how far the clock had come.
base::Result<void> verifierDb::DeleteAll() {
  const std::array<std::string, 2> statements = {"DELETE FROM user_table", "DELETE FROM user_confirmed"};
  return AfterFailure(root_, db_.ExecSqls(statements));
}

// A clock set back does not make a confirmation look fresher. With confirmed_at 1000, seen_at 9000
// and now 2000, latest is 9000 and the result is 8000 seconds; nothing is written, as now is not
// an hour ahead of seen_at.
base::Result<std::chrono::seconds> verifierDb::SinceConfirmed(const std::string& user_id,
                                                              std::chrono::system_clock::time_point now) {
  const std::int64_t now_s = EpochSeconds(now);
  std::int64_t latest = now_s, confirmed_at = 0;
  auto read = db_.TxExec([&](Tx& tx) -> base::Result<void> {
    auto latest_seen = tx.prepare("SELECT seen_at FROM latest_time WHERE id = 0");
    auto confirmed = tx.prepare("SELECT confirmed_at FROM user_confirmed WHERE userid = ?");
    if (!latest_seen) return base::Unexpected(latest_seen.error());
    if (!confirmed) return base::Unexpected(confirmed.error());
    auto row = latest_seen->Step();
    if (!row) return base::Unexpected(row.error());
    // The minimum stands for "no time stored" and loses to now_s in the max below. Subtracting it
    // from now_s could overflow, so the condition below tests the row first.
    const std::int64_t stored = *row ? latest_seen->Int(0) : std::numeric_limits<std::int64_t>::min();
    latest = std::max(now_s, stored);
    // Written (a commit to the disk) only once the stored time is an hour behind, not at every
    // offline sign-in; a clock set back gains at most that hour.
    if (!*row || now_s - stored >= kSeeTimeEverySeconds) {
      if (auto seen = Run(tx, kSeeTime, now_s); !seen) return seen;
    }
    if (auto bound = confirmed->Bind(user_id); !bound) return bound;
    row = confirmed->Step();
    if (!row) return base::Unexpected(row.error());
    if (*row) {
      confirmed_at = confirmed->Int(0);
      return {};
    }
    // A user stored before confirmations were kept counts from now.
    confirmed_at = latest;
    // A plain INSERT is enough, since the select in this same transaction found no row. The result
    // for this call is 0 seconds.
    return Run(tx, "INSERT INTO user_confirmed (userid, confirmed_at) VALUES (?, ?)", user_id, confirmed_at);
  });
  if (!read) return AfterFailure(root_, base::Result<std::chrono::seconds>(base::Unexpected(read.error())));
  return std::chrono::seconds(std::max<std::int64_t>(latest - confirmed_at, 0));
}

// An empty user_id selects every user. Rows read before a failure are still in the returned
// vector, so callers have to check the second member before using the first.
std::pair<std::vector<user::UserCtx>, base::Result<void>> verifierDb::Get(const std::string& user_id) {
  std::vector<user::UserCtx> users;
  const std::string sql =
      fmt::format("SELECT {} FROM user_table{}", kColumns, user_id.empty() ? "" : " WHERE userid = ?");
  auto read = db_.TxExec([&](Tx& tx) -> base::Result<void> {
    auto stmt = tx.prepare(sql);
    if (!stmt) return base::Unexpected(base::Errorf("row error, sql: '{}' ({})", sql, stmt.error()));
    if (!user_id.empty()) {
      if (auto bound = stmt->Bind(user_id); !bound) return bound;
    }
    for (;;) {
      auto row = stmt->Step();
      if (!row) return base::Unexpected(base::Errorf("row error, sql: '{}' ({})", sql, row.error()));
      if (!*row) return {};
      // The schema allows NULL in some columns, but a NULL in any of the 13 ends the read with an
      // error, for a whole listing too. A NULL totp_key is reported as column 10.
      if (const int column = stmt->FirstNullColumn(13); column >= 0) {
        return base::Unexpected(base::Error(fmt::format("row error, sql: '{}' (column {} is NULL)", sql, column)));
      }
      users.push_back({stmt->Text(0), stmt->Text(1), stmt->Text(2), stmt->Text(3), stmt->Text(4), stmt->Text(5),
                       stmt->Text(6), stmt->Text(7), stmt->Int(8), stmt->Int(9), stmt->Text(10), stmt->Text(11),
                       stmt->Int(12)});
    }
  });
  return {std::move(users), AfterFailure(root_, std::move(read))};
}

// userid is the primary key, so an id given here matches at most one row. A missing user gives
// ErrUserNotFound, distinct from a failed read.
base::Result<user::UserCtx> verifierDb::GetByUserID(const std::string& user_id) {
  auto [users, read] = Get(user_id);
  if (!read) return base::Unexpected(read.error());
  if (users.size() != 1) return base::Unexpected(ErrUserNotFound());
  return users.front();
}

// An empty store gives an empty list, not an error.
base::Result<std::vector<user::UserCtx>> verifierDb::ListUsers() {
  auto [users, read] = Get("");
  if (!read) return base::Unexpected(read.error());
  return users;
}

// The connection is closed before the file goes, and stays closed even if the unlink fails, so the
// store needs Init before further use. A file that is already missing counts as a failure.
base::Result<void> DestroyVerifierDb(verifierDb& store) {
  store.Close();
  if (::unlink(store.path().c_str()) != 0) {
    // Built before the logging call, which could change errno.
    const base::Error error = base::Error::FromErrno(errno, fmt::format("remove {}", store.path()));
    Log().Warn("os.Remove failed, {}", error);
    return base::Unexpected(error);
  }
  return {};
}

base::Result<void> cleanUpDB(verifierDb& verifiers, randomDb& random_keys, utils::FlagWatcher& flags,
                             utils::ISystemLock& section, const base::Signal& abort, bool verifier_only) {
  if (auto entered = utils::EnterCritical(section, utils::kCriticalTimeout, abort); !entered) {
    if (entered.error().Is(utils::ErrServiceAborted())) {
      Log().Error("lock DBCritical, service aborted");
    } else {
      Log().Error("lock DBCritical, {}", entered.error());
    }
    return entered;  // nothing was wiped
  }
  base::Result<void> result = DestroyVerifierDb(verifiers);
  if (!result) {
    Log().Error("DestroyVerifierDb ({})", result.error());
  } else {
    // Cleared only once the file is gone; after a failure the flag keeps its value.
    flags.set(false, {utils::kVerifierStoreReady});
  }
  // Runs even if the verifier file could not be removed.
  if (!verifier_only) {
    result = random_keys.DeleteAllUsers();
    if (!result) Log().Error("RandomDb DeleteAllUsers ({})", result.error());
  }
  // There is no return between entering the section and this line; a new early exit would have to
  // leave the section as well. A failure to leave is logged and does not change the result.
  if (auto left = utils::LeaveCritical(section); !left) Log().Error("unlock DBCritical, {}", left.error());
  return result;
}

}  // namespace z7::db
