/*
 * Makes the section's lock on first use and never destroys it.
 */
#include "lib/db/db_critical.h"

namespace z7::db {

utils::SystemLock& DBCritical() {
  static auto* section = new utils::SystemLock(utils::SystemLock::InDataFolder(std::string(kDBCriticalLockFile)));
  return *section;
}

}  // namespace z7::db
