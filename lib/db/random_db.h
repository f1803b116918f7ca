// The random-key store, random.db in the data folder: per-user rows that the sign-in lookup
// reads, and the master-encrypted random keys (the device random key among them). Other
// processes read and write this file too, so its schema is an interface.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "lib/base/error.h"
#include "lib/db/base_db.h"
#include "lib/utils/data_folder.h"

namespace z7::db {

struct RandomDbUserCtx {
  std::string UserID;
  std::string Username;
  std::string FullName;
  bool PwDirty = false;
  std::string HashType;
  std::string HashMeta;
  std::int64_t LastLogin = 0;

  bool operator==(const RandomDbUserCtx&) const = default;
};

// Key types of the random table.
enum EncType : int { kDeviceRandomKey = 1 };

class randomDb {
 public:
  // The store random.db of `folder`.
  explicit randomDb(const utils::DataFolder& folder) : path_(folder.Path("random.db")) {}

  // Opens the store's file.
  base::Result<void> Init() { return InitWithPath(path_); }
  // Opens the file and creates the tables and index when missing; narrows its mode to 0600.
  base::Result<void> InitWithPath(const std::string& path);
  void Close() { db_.Close(); }

  // Upserts the rows in one transaction; a stored last_login is kept.
  base::Result<void> InsertUser(std::span<const RandomDbUserCtx> users);
  base::Result<void> DeleteUser(const std::string& user_id);
  // Empties both tables (the device random key included).
  base::Result<void> DeleteAllUsers();
  // The row with the id, or (when the id is empty) with the name, compared without case.
  base::Result<RandomDbUserCtx> GetUser(const std::string& user_id, const std::string& username);
  // The encrypted key of that type.
  base::Result<std::string> randomKey(EncType type);
  // Replaces the encrypted key of that type (the device's, sealed under the master key) in one
  // transaction.
  base::Result<void> SetRandomKey(EncType type, std::span<const std::uint8_t> sealed);

  baseDb& base() { return db_; }

 private:
  const std::string path_;
  baseDb db_;
};

}  // namespace z7::db
