// The database section: it orders all work on the verifier database and the random-key store,
// across threads and processes.
#pragma once

#include "lib/utils/system_lock.h"

namespace z7::db {

inline constexpr const char* kDBCriticalLockFile = "Z7IdentityAgentDBSync";

// Created on first use with its lock file in the data folder.
utils::SystemLock& DBCritical();

}  // namespace z7::db
