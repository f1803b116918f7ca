// The start-up steps, each calling the package that owns it.
#include "lib/service/startup_steps.h"

#include "lib/crypto/key2.h"
#include "lib/device_uuid/check.h"
#include "lib/updater/updaters.h"

namespace z7::service::steps {

// Like the other steps here, it returns the owner's result unchanged and logs nothing, so
// reporting a failure is left to the caller.
base::Result<void> InitDeviceKey(crypto::Key2Manager& key2) { return key2.Init(); }

base::Result<void> RunConfigMigrations(utils::ConfigManager& config, const utils::DataFolder& folder) {
  // The updater lives just for this call; it is given the caller's configuration and data folder.
  updater::ConfigUpdater migrations(config, folder);
  return updater::Update(migrations);
}

base::Result<void> InitRandomKeyStore(db::randomDb& store) { return store.Init(); }
base::Result<void> InitActivityCache(db::activityDb& store) { return store.Init(); }
// Success carries a value here, so a caller must tell an error apart from false.
base::Result<bool> CheckDeviceSignature(const utils::SystemRoot& root, const utils::DataFolder& folder,
                                        device_uuid::CurrentSignature& current) {
  return device_uuid::checkDeviceSignature(root, folder, current);
}

}  // namespace z7::service::steps
