#include "lib/service/process_objects.h"

#include <string>

#include "lib/db/db_critical.h"

namespace z7::service {

ProcessObjects::ProcessObjects(utils::ConfigManager& config, const crypto::Key2Manager& key2)
    : config_(config),
      dbSection_(utils::SystemLock::InDataFolder(std::string(db::kDBCriticalLockFile))),
      masterKey_(key2) {}

ProcessParts ProcessObjects::parts() {
  return ProcessParts{
      .flags = flags_,
      .config = config_,
      .deviceStatus = deviceStatus_,
      .randomKeys = randomKeys_,
      .verifiers = verifiers_,
      .activityCache = activityCache_,
      .dbSection = dbSection_,
      .masterKey = masterKey_,
  };
}

}  // namespace z7::service
