// The database section: it orders all work on the verifier database and the random-key store,
// across threads and processes.
#pragma once

namespace z7::db {

// Its lock file, in the data folder.
inline constexpr const char* kDBCriticalLockFile = "Z7IdentityAgentDBSync";

}  // namespace z7::db
