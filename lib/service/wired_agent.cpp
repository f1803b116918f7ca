#include "lib/service/wired_agent.h"

#include "lib/activity/upgrade.h"
#include "lib/identity/identity.h"
#include "lib/service/workers.h"
#include "lib/user/platform/account_platform.h"
#include "lib/user/sync_critical.h"
#include "lib/utils/config_manager.h"

namespace z7::service {

WiredAgent::WiredAgent(ProcessState& process)
    : config_(process.parts.config),
      accounts_(user::platform::MakeAccountPlatform(process.environment.root)),
      accountSection_(utils::SystemLock::InDataFolder(process.parts.dataFolder, user::kSyncCriticalLockFile)),
      wiring_(process, *accounts_, accountSection_) {}

void WiredAgent::RecordHandBack() { (void)wiring_.HandBack().Begin(); }  // failures are logged inside
bool WiredAgent::FinishHandBack() { return wiring_.HandBack().Finish(); }

void WiredAgent::RecordAgentUpgrade() {
  activity::UpdateIfAgentUpgraded(config_, wiring_.Activities(), identity::kAgentVersion);
}

void WiredAgent::RestoreOfflineSignIn() { wiring_.RestoreOfflineSignIn(); }

void WiredAgent::RunPipe() { ipcThread(wiring_); }
void WiredAgent::RunCloud() { wiring_.RunCloudThread(); }
void WiredAgent::RunSync() { wiring_.RunSyncThread(); }

std::unique_ptr<Agent> MakeAgent(ProcessState& process) { return std::make_unique<WiredAgent>(process); }

}  // namespace z7::service
