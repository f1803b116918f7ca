// The verifier store, data/verifier.db in the data folder: every directory user who may sign in
// here, with the SRP verifier and salt, so that a sign-in can be checked while the cloud is
// unreachable. Encrypted by SQLCipher with the device random key in the "agent" protection mode;
// in the "system" mode left to the file system's encryption, with the sign-in account's
// file-encryption certificate added to the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/identity/identity.h"
#include "lib/base/error.h"
#include "lib/base/signal.h"
#include "lib/crypto/protector.h"
#include "lib/db/base_db.h"
#include "lib/db/random_db.h"
#include "lib/user/context/user_ctx.h"
#include "lib/utils/config_manager.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/system_lock.h"

namespace z7::db {

inline constexpr std::string_view kVerifierDbName = "data/verifier.db";
// The account that the sign-in component runs as; it gets read and write access to the file.

class verifierDb {
 public:
  // The store data/verifier.db of `folder`; the accounts and certificates its protection names
  // are those of the folder's system. The protection mode is the setting "file_protection"
  // ("agent" when it is not set), read at each Init.
  verifierDb(utils::ConfigManager& settings, const utils::DataFolder& folder)
      : settings_(settings), root_(folder.root()), path_(folder.Path(kVerifierDbName)) {}

  // Opens the store's file, making its folder when it is missing.
  base::Result<void> Init(crypto::Protector& random_key);
  base::Result<void> InitWithPath(crypto::Protector& random_key, const std::string& path);

  // Replaces rows with the same user id or (without regard to case) the same user name; the
  // directory confirmed each user at `confirmed` (its record came in a reply).
  base::Result<void> Insert(std::span<const user::UserCtx> users,
                            std::chrono::system_clock::time_point confirmed = std::chrono::system_clock::now());
  base::Result<void> Delete(std::span<const user::UserCtx> users);
  base::Result<void> DeleteAll();
  // The row of the id, or every row when the id is empty; on a read error, the rows read so far.
  std::pair<std::vector<user::UserCtx>, base::Result<void>> Get(const std::string& user_id);
  base::Result<user::UserCtx> GetByUserID(const std::string& user_id);
  base::Result<std::vector<user::UserCtx>> ListUsers();
  // How long ago the directory last confirmed the user, as of `now` or of the latest time the
  // store has seen, whichever is later (the store keeps that time, to within an hour: a clock
  // set back cannot make a record younger). A user stored before confirmations were kept
  // counts from now on.
  base::Result<std::chrono::seconds> SinceConfirmed(const std::string& user_id,
                                                    std::chrono::system_clock::time_point now);

  void Close() { db_.Close(); }
  baseDb& base() { return db_; }
  // The store's file.
  const std::string& path() const { return path_; }

 private:
  base::Result<void> OpenWithSchema(crypto::Protector& random_key, bool keyed, const std::string& path);
  base::Result<void> CreateProtected(crypto::Protector& random_key, bool keyed, bool with_cert,
                                     const std::string& path);
  utils::ConfigManager& settings_;
  const utils::SystemRoot root_;
  const std::string path_;
  baseDb db_;
};

// Closes the store and deletes its file.
base::Result<void> DestroyVerifierDb(verifierDb& store);
// Destroys the verifier store (clearing the flag that it is ready) and, unless verifier_only,
// empties the random-key store; inside `section`, the database section, which is not waited
// for once `abort` (the service's stop) fires. A section that cannot be entered leaves
// everything as it is.
base::Result<void> cleanUpDB(verifierDb& verifiers, randomDb& random_keys, utils::FlagWatcher& flags,
                             utils::ISystemLock& section, const base::Signal& abort, bool verifier_only);

// Grants the proxy account read and write access to the file (a POSIX ACL entry).
base::Result<void> applyProxyPermissions(const utils::SystemRoot& root, const std::string& path);
// Logs whether the package manager is installing updates right now (it holds its lock).
base::Result<bool> checkSystemUpgrade(const utils::SystemRoot& root);

}  // namespace z7::db
