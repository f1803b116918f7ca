#include "lib/service/process_objects.h"

#include <string>

#include "lib/db/db_critical.h"

namespace z7::service {

ProcessObjects::ProcessObjects(const utils::SystemRoot& root)
    : dbSection_(utils::SystemLock::InDataFolder(std::string(db::kDBCriticalLockFile))),
      key2_(crypto::Key2Manager::InDataFolder(config_, root)) {}

ProcessParts ProcessObjects::parts() {
  return ProcessParts{
      .flags = flags_,
      .config = config_,
      .deviceStatus = deviceStatus_,
      .randomKeys = randomKeys_,
      .verifiers = verifiers_,
      .activityCache = activityCache_,
      .dbSection = dbSection_,
      .key2 = key2_,
      .masterKey = masterKey_,
      .deviceSignature = deviceSignature_,
  };
}

}  // namespace z7::service
