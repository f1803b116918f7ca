// The agent on Windows, where only the start-up sequence runs for now: the hand-back waits for
// the account platform, and each worker thread says at its start which Windows layer it waits
// for and then waits for the stop, so that the stop and its banners run as they will with the
// real bodies. The agent-upgrade activity is recorded without the cloud session's parts.
#include "lib/activity/activity_log.h"
#include "lib/activity/store.h"
#include "lib/activity/upgrade.h"
#include "lib/base/win32.h"
#include "lib/db/activity_db.h"
#include "lib/identity/identity.h"
#include "lib/service/agent.h"
#include "lib/service/log.h"
#include "lib/utils/config_manager.h"
#include "lib/utils/machine_identity.h"

namespace z7::service {
namespace {

base::Error HandBackNotPorted() {
  return base::NotYetPorted("the hand-back", "the account platform over netapi32 and WTS sessions");
}

class ConsoleAgent : public Agent {
 public:
  explicit ConsoleAgent(ProcessState& process) : process_(process) {}

  void RecordHandBack() override { Log().Error("hand-back not recorded ({})", HandBackNotPorted()); }

  bool FinishHandBack() override {
    Log().Error("hand-back not run ({})", HandBackNotPorted());
    return false;
  }

  // The activity waits in the cache for the uploader of a later session, as on Linux; the
  // host name in it is the computer's NetBIOS name until the inventory has its Windows layer.
  void RecordAgentUpgrade() override {
    activity::CacheStore store(process_.parts.activityCache);
    activity::PendingActivities pending(true);
    auto host_name = utils::GetComputerNameString();
    if (!host_name) Log().Error("Failed to get Hostname {}", host_name.error());
    activity::ActivityLog activities(store, pending, host_name.value_or(""));
    activity::UpdateIfAgentUpgraded(process_.parts.config, activities, identity::kAgentVersion);
  }

  // Nothing signs in on Windows before its pipe server; the copy at rest waits for it.
  void RestoreOfflineSignIn() override {
    Log().Info("offline sign-in not restored ({})",
               base::NotYetPorted("the sign-in from the verifier store", "the pipe server"));
  }

  void RunPipe() override {
    WaitForStopAfterReporting(base::NotYetPorted(
        "the pipe server", "CreateNamedPipeW on \\\\.\\pipe\\velmz7ia-service with its ACL, and ConnectNamedPipe"));
  }

  void RunCloud() override {
    WaitForStopAfterReporting(base::NotYetPorted(
        "the cloud connection", "the TLS WebSocket connection, and the account platform over netapi32 and WTS"));
  }

  void RunSync() override {
    WaitForStopAfterReporting(
        base::NotYetPorted("the sync thread", "the account platform over netapi32 (NetUserGetInfo, NetLocalGroup*)"));
  }

 private:
  void WaitForStopAfterReporting(const base::Error& missing) {
    Log().Error("{}", missing);
    process_.abort.Wait();
  }

  ProcessState& process_;
};

}  // namespace

std::unique_ptr<Agent> MakeAgent(ProcessState& process) { return std::make_unique<ConsoleAgent>(process); }

}  // namespace z7::service
