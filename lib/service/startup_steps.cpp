// The start-up steps. Those whose packages are not part of the agent yet (no migrations, no
// device key, no stores) have nothing to do; the packages that supply them replace these
// bodies.
#include "lib/service/startup_steps.h"

#include "lib/device_uuid/check.h"

namespace z7::service::steps {

base::Result<void> RunConfigMigrations() { return {}; }
base::Result<void> InitDeviceKey() { return {}; }
base::Result<void> InitRandomKeyStore() { return {}; }
base::Result<void> InitActivityCache() { return {}; }
base::Result<bool> CheckDeviceSignature() { return device_uuid::checkDeviceSignature(); }
void HandBackToLocalAdministrators() {}
void CleanUpLocalStores() {}
void RecordAgentUpgrade() {}

}  // namespace z7::service::steps
