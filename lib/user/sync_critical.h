// The account-sync section: it orders all work on the local accounts the agent manages,
// across threads and processes. Where both sections are needed it is entered first.
#pragma once

#include "lib/utils/system_lock.h"

namespace z7::user {

inline constexpr const char* kSyncCriticalLockFile = "Z7IdentityAgentUserSync";

// Created on first use with its lock file in the data folder.
utils::SystemLock& SyncCritical();

}  // namespace z7::user
