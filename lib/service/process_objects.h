// The objects that keep one run's state: RunAgent makes one for the process, a test one per case.
#pragma once

#include "lib/crypto/key2.h"
#include "lib/crypto/master_key.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/service/process_parts.h"
#include "lib/utils/config_manager.h"
#include "lib/utils/device_status.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/system_lock.h"

namespace z7::service {

class ProcessObjects {
 public:
  // The configuration stays the caller's; the master key arrives sealed under `key2`'s key. The
  // database section finds its lock file in the data folder at each entry, and each store opens
  // its file in the data folder of its Init.
  ProcessObjects(utils::ConfigManager& config, const crypto::Key2Manager& key2);
  ProcessObjects(const ProcessObjects&) = delete;
  ProcessObjects& operator=(const ProcessObjects&) = delete;

  ProcessParts parts();

 private:
  utils::ConfigManager& config_;
  utils::FlagWatcher flags_;
  utils::DeviceStatusHolder deviceStatus_;
  db::randomDb randomKeys_;
  db::verifierDb verifiers_;
  db::activityDb activityCache_;
  utils::SystemLock dbSection_;
  crypto::MasterKeyHolder masterKey_;
};

}  // namespace z7::service
