// The start-up steps, each calling the package that owns it. Steps whose packages are not part
// of the agent yet (no migrations, no stores) have nothing to do; the packages that supply
// them replace these bodies.
#include "lib/service/startup_steps.h"

#include "lib/crypto/key2.h"
#include "lib/device_uuid/check.h"
#include "lib/quit_manager/quit_manager.h"

namespace z7::service::steps {

base::Result<void> InitDeviceKey() { return crypto::Init(); }

base::Result<void> RunConfigMigrations() { return {}; }
base::Result<void> InitRandomKeyStore() { return {}; }
base::Result<void> InitActivityCache() { return {}; }
base::Result<bool> CheckDeviceSignature() { return device_uuid::checkDeviceSignature(); }
void HandBackToLocalAdministrators() { quit_manager::DoQuit(); }
void CleanUpLocalStores() {}
void RecordAgentUpgrade() {}

}  // namespace z7::service::steps
