#include "lib/identity/identity.h"
#include "lib/db/verifier_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "lib/crypto/file_encryption.h"
#include "lib/db/log.h"
#include "lib/db/random_db.h"
#include "lib/utils/config_manager.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/service_abort.h"

namespace z7::db {
namespace {

const std::array<std::string, 2> kVerifierSchema = {
    "CREATE TABLE IF NOT EXISTS user_table (userid TEXT NOT NULL PRIMARY KEY, username TEXT COLLATE NOCASE NOT NULL "
    "UNIQUE, display_name TEXT COLLATE NOCASE NOT NULL, hash_type TEXT, hash_meta TEXT, srp_verifier TEXT NOT NULL, "
    "srp_salt TEXT NOT NULL, user_status TEXT NOT NULL, uid INTEGER, gid INTEGER, totp_key TEXT, privilege TEXT, "
    "version INTEGER);",
    "CREATE INDEX IF NOT EXISTS user_table_userid_idx ON user_table(userid);",
};

constexpr std::string_view kColumns =
    "userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, user_status, uid, gid, totp_key, "
    "privilege, version";

void RemoveWithJournal(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink((path + "-journal").c_str());
}

// Runs the diagnostic on the system under `root` after a failure and hands the failure on.
template <typename T>
T AfterFailure(const utils::SystemRoot& root, T result) {
  if (!result.has_value()) (void)checkSystemUpgrade(root);
  return result;
}

// The store's folder goes missing when an administrator removes it, and older installers did
// not lay it down; without it no store could ever be created.
base::Result<void> MakeMissingFolder(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  struct stat info {};
  if (folder.empty() || ::stat(folder.c_str(), &info) == 0) return {};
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

base::Result<void> verifierDb::InitWithPath(crypto::Protector& random_key, const std::string& path) {
  const std::string mode = settings_.GetConfig("file_protection").value_or("agent");
  const bool in_memory = path.find(":memory:") != std::string::npos;
  struct stat info {};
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
  db_.Close();
  if (result && with_cert) result = crypto::AddCert(root_, creating, identity::kServiceAccount);
  if (result) result = applyProxyPermissions(root_, creating);
  if (result && ::rename(creating.c_str(), path.c_str()) != 0) {
    result = base::Unexpected(base::Error::FromErrno(errno, fmt::format("rename {} to {}", creating, path)));
  }
  if (!result) RemoveWithJournal(creating);
  return result;
}

base::Result<void> verifierDb::Insert(std::span<const user::UserCtx> users) {
  const std::string sql = fmt::format("REPLACE INTO user_table ({}) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", kColumns);
  return AfterFailure(
      root_, db_.ExecSqlWithArgs<user::UserCtx>(users, sql, [](Statement& stmt, const user::UserCtx& u) {
        auto bound = stmt.Bind(u.UserID, u.Username, u.DisplayName, u.HashType, u.HashMeta, u.SrpVerifier, u.SrpSalt,
                               u.UserStatus, u.UID, u.GID, u.TOTPKey, u.Privilege, u.Version);
        return bound ? stmt.Exec() : bound;
      }));
}

base::Result<void> verifierDb::Delete(std::span<const user::UserCtx> users) {
  return AfterFailure(root_, db_.ExecSqlWithArgs<user::UserCtx>(users, "DELETE FROM user_table WHERE userid = ?",
                                                                [](Statement& stmt, const user::UserCtx& u) {
                                                                  auto bound = stmt.Bind(u.UserID);
                                                                  return bound ? stmt.Exec() : bound;
                                                                }));
}

base::Result<void> verifierDb::DeleteAll() {
  const std::array<std::string, 1> statements = {"DELETE FROM user_table"};
  return AfterFailure(root_, db_.ExecSqls(statements));
}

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

base::Result<user::UserCtx> verifierDb::GetByUserID(const std::string& user_id) {
  auto [users, read] = Get(user_id);
  if (!read) return base::Unexpected(read.error());
  if (users.size() != 1) return base::Unexpected(ErrUserNotFound());
  return users.front();
}

base::Result<std::vector<user::UserCtx>> verifierDb::ListUsers() {
  auto [users, read] = Get("");
  if (!read) return base::Unexpected(read.error());
  return users;
}

base::Result<void> DestroyVerifierDb(verifierDb& store) {
  store.Close();
  if (::unlink(store.path().c_str()) != 0) {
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
    flags.set(false, {utils::kVerifierStoreReady});
  }
  if (!verifier_only) {
    result = random_keys.DeleteAllUsers();
    if (!result) Log().Error("RandomDb DeleteAllUsers ({})", result.error());
  }
  if (auto left = utils::LeaveCritical(section); !left) Log().Error("unlock DBCritical, {}", left.error());
  return result;
}

}  // namespace z7::db
