// The objects that keep one run's state: RunAgent makes one for the process, a test one per case.
#pragma once

#include "lib/crypto/key2.h"
#include "lib/crypto/master_key.h"
#include "lib/crypto/master_key_at_rest.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/device_uuid/check.h"
#include "lib/service/process_parts.h"
#include "lib/utils/config_manager.h"
#include "lib/utils/device_status.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/system_lock.h"

namespace z7::service {

class ProcessObjects {
 public:
  // Each keeps its files in `data`; the key manager derives key2 from the system the folder is
  // on (`data.root()`).
  explicit ProcessObjects(const utils::DataFolder& data);
  ProcessObjects(const ProcessObjects&) = delete;
  ProcessObjects& operator=(const ProcessObjects&) = delete;

  ProcessParts parts();

 private:
  const utils::DataFolder dataFolder_;
  utils::ConfigManager config_;
  utils::FlagWatcher flags_;
  utils::DeviceStatusHolder deviceStatus_;
  db::randomDb randomKeys_;
  db::verifierDb verifiers_;
  db::activityDb activityCache_;
  utils::SystemLock dbSection_;
  crypto::Key2Manager key2_;
  crypto::MasterKeyAtRest masterKeyAtRest_;
  crypto::MasterKeyHolder masterKey_{key2_, masterKeyAtRest_};
  device_uuid::CurrentSignature deviceSignature_;
};

}  // namespace z7::service
