// The account-sync section: it orders all work on the local accounts the agent manages,
// across threads and processes. Where both sections are needed it is entered first.
#pragma once

namespace z7::user {

// Its lock file, in the data folder.
inline constexpr const char* kSyncCriticalLockFile = "Z7IdentityAgentUserSync";

}  // namespace z7::user
