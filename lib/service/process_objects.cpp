/*
 * Builds the state objects of one run on a single data folder and hands them out as a bundle of
 * references.
 */
#include "lib/service/process_objects.h"

#include <string>

#include "lib/db/db_critical.h"

namespace z7::service {

// Members are built in the order the class declares them: config_ and key2_ must stay declared
// before the members that take them.
ProcessObjects::ProcessObjects(const utils::DataFolder& data)
    : dataFolder_(data),
      config_(data),
      deviceStatus_(data),
      randomKeys_(data),
      verifiers_(config_, data),
      activityCache_(data),
      dbSection_(utils::SystemLock::InDataFolder(data, std::string(db::kDBCriticalLockFile))),
      key2_(crypto::Key2Manager::InDataFolder(config_, data)),
      masterKeyAtRest_(config_, data.root(), key2_, data.Path(crypto::kSealedMasterKeyFile)) {}

// The bundle owns nothing, so this object must outlive every copy of it.
ProcessParts ProcessObjects::parts() {
  return ProcessParts{
      .dataFolder = dataFolder_,
      .flags = flags_,
      .config = config_,
      .deviceStatus = deviceStatus_,
      .randomKeys = randomKeys_,
      .verifiers = verifiers_,
      .activityCache = activityCache_,
      .dbSection = dbSection_,
      .key2 = key2_,
      .masterKey = masterKey_,
      .masterKeyAtRest = masterKeyAtRest_,
      .deviceSignature = deviceSignature_,
  };
}

}  // namespace z7::service
