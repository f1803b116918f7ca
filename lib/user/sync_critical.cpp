/*
 * Creates the account-sync lock on the first call, with C++ guarding that initialisation against
 * concurrent callers, and never deletes it, so it outlives static destruction.
 */
#include "lib/user/sync_critical.h"

namespace z7::user {

utils::SystemLock& SyncCritical() {
  static auto* section = new utils::SystemLock(utils::SystemLock::InDataFolder(std::string(kSyncCriticalLockFile)));
  return *section;
}

}  // namespace z7::user
