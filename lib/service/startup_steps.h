// The start-up steps that other packages supply and that need nothing of the agent's parts
// above the stores. Each is one call here so that the start-up sequence reads in order.
#pragma once

#include "lib/base/error.h"
#include "lib/crypto/key2.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/device_uuid/check.h"
#include "lib/utils/config_manager.h"

namespace z7::service::steps {

// Brings the stored configuration up to the current layout.
base::Result<void> RunConfigMigrations(utils::ConfigManager& config, const utils::DataFolder& folder);
// Derives or loads the device key-encryption key.
base::Result<void> InitDeviceKey(crypto::Key2Manager& key2);
base::Result<void> InitRandomKeyStore(db::randomDb& store);
base::Result<void> InitActivityCache(db::activityDb& store);
// Compares the device signature with the stored one and keeps it in `current`; true when it
// changed.
base::Result<bool> CheckDeviceSignature(const utils::SystemRoot& root, const utils::DataFolder& folder,
                                        device_uuid::CurrentSignature& current);

}  // namespace z7::service::steps
