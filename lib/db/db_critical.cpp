#include "lib/db/db_critical.h"

namespace z7::db {

utils::SystemLock& DBCritical() {
  static auto* section = new utils::SystemLock(utils::newSystemLock(kDBCriticalLockFile));
  return *section;
}

}  // namespace z7::db
