// Steps whose packages are not part of the agent yet: with no migrations, no device key, no
// stores and no signature to compare, each has nothing to do. The packages that supply them
// replace these bodies.
#include "lib/service/startup_steps.h"

namespace z7::service::steps {

base::Result<void> RunConfigMigrations() { return {}; }
base::Result<void> InitDeviceKey() { return {}; }
base::Result<void> InitRandomKeyStore() { return {}; }
base::Result<void> InitActivityCache() { return {}; }
base::Result<bool> CheckDeviceSignature() { return false; }
void HandBackToLocalAdministrators() {}
void CleanUpLocalStores() {}
void RecordAgentUpgrade() {}

}  // namespace z7::service::steps
