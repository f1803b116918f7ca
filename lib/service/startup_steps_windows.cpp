// The start-up steps on Windows: the migrations, the device key, the stores and the device
// signature check are the shared code. The hand-back waits for the account platform; the
// agent-upgrade activity is recorded without the wiring of the cloud session, which is not
// built there yet.
#include "lib/activity/store.h"
#include "lib/activity/upgrade.h"
#include "lib/base/win32.h"
#include "lib/crypto/key2.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/device_uuid/check.h"
#include "lib/identity/identity.h"
#include "lib/service/log.h"
#include "lib/service/startup_steps.h"
#include "lib/updater/updaters.h"
#include "lib/utils/machine_identity.h"

namespace z7::service::steps {

base::Result<void> InitDeviceKey() { return crypto::Init(); }

base::Result<void> RunConfigMigrations() {
  updater::ConfigUpdater config;
  return updater::Update(config);
}

base::Result<void> InitRandomKeyStore() { return db::RandomDb().Init(); }
base::Result<void> InitActivityCache() { return db::ActivityDb().Init(); }
base::Result<bool> CheckDeviceSignature() { return device_uuid::checkDeviceSignature(); }

void RecordHandBack() {
  Log().Error("hand-back not recorded ({})",
              base::NotYetPorted("the hand-back", "the account platform over netapi32 and WTS sessions"));
}

bool FinishHandBack() {
  Log().Error("hand-back not run ({})",
              base::NotYetPorted("the hand-back", "the account platform over netapi32 and WTS sessions"));
  return false;
}

// The activity waits in the cache for the uploader of a later session, as on Linux; the host
// name in it is the computer's NetBIOS name until the inventory has its Windows layer.
void RecordAgentUpgrade() {
  activity::CacheStore store(db::ActivityDb());
  activity::PendingActivities pending(true);
  auto host_name = utils::GetComputerNameString();
  if (!host_name) Log().Error("Failed to get Hostname {}", host_name.error());
  activity::ActivityLog activities(store, pending, host_name.value_or(""));
  activity::UpdateIfAgentUpgraded(utils::Config(), activities, identity::kAgentVersion);
}

}  // namespace z7::service::steps
