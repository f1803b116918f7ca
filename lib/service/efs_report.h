// The diagnostic written after the verifier store failed to open: what the file system's
// encryption says about the file and about the account the service runs under.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::service {

// Logs, at info level: an error that is not SQLite's in its detailed form; a SQLite error
// with the operating-system error behind it; and when that error is a missing encryption key,
// the users who can decrypt the store and the file-encryption certificate hashes of the
// service's own account. `store_path` is the verifier store's file, and the accounts and
// certificates are those of the system under `root`.
void reportEFSInfo(const base::Error& open_error, const utils::SystemRoot& root, const std::string& store_path);

}  // namespace z7::service
