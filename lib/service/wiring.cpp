#include "lib/service/wiring.h"

#include "lib/activity/store.h"
#include "lib/activity/uploader.h"
#include "lib/auto_update/auto_update.h"
#include "lib/auto_update/installer.h"
#include "lib/crypto/master_key.h"
#include "lib/crypto/master_key_at_rest.h"
#include "lib/db/activity_db.h"
#include "lib/db/verifier_db.h"
#include "lib/handler/device_control.h"
#include "lib/handler/user_change.h"
#include "lib/handler/user_sync.h"
#include "lib/identity/identity.h"
#include "lib/logger/error_report.h"
#include "lib/quit_manager/hand_back.h"
#include "lib/quit_manager/quit_manager.h"
#include "lib/service/conversation_helper.h"
#include "lib/service/inventory.h"
#include "lib/service/ipc_routes.h"
#include "lib/service/log.h"
#include "lib/service/periods.h"
#include "lib/service/reporter.h"
#include "lib/service/supervisor.h"
#include "lib/service/sync_thread.h"
#include "lib/service/verifier_start.h"
#include "lib/utils/config_manager.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/conversation.h"

namespace z7::service {
namespace {

// A failed lookup is logged and gives an empty name, so the agent still starts. The name is asked
// for once, while the activity log is built.
std::string HostName(Inventory& inventory) {
  auto name = inventory.Hostname();
  if (!name) {
    Log().Error("Failed to get Hostname {}", name.error());
    return "";
  }
  return *name;
}

}  // namespace

struct Wiring::Parts {
  Parts(ProcessState& state, user::UserInterface& accounts, utils::ISystemLock& account_section)
      : abort(state.abort),
        clock(state.environment.clock),
        root(state.environment.root),
        process(state.parts),
        restart(state.restart),
        accounts(accounts),
        accountSection(account_section) {}

  const base::Signal& abort;
  const base::Clock clock;
  const utils::SystemRoot root;
  const ProcessParts process;
  RestartRequest& restart;
  user::UserInterface& accounts;
  utils::ISystemLock& accountSection;
  utils::FlagWatcher& flags = process.flags;
  utils::DeviceStatusStore status{process.deviceStatus};
  websocket::Conversation conversation;
  SystemInventory inventory{root};

  activity::CacheStore activityStore{process.activityCache};
  // Set from the start: the cache may hold activities of earlier runs, and the first live
  // session must find them without waiting for a new one.
  activity::PendingActivities pendingActivities{true};
  activity::ActivityLog activities{activityStore, pendingActivities, HostName(inventory)};

  ConversationHelper helper{
      std::make_shared<SignedConnectionSource>(process.config, process.key2, process.deviceSignature), conversation,
      abort, Backoff(clock, kFleetSpread, RandomDraws())};
  SignIn signIn{process, conversation, [this] { helper.Close(); }, accounts, activities, abort};
  handler::UserSyncParts userSync{
      accounts,
      process.verifiers,
      process.randomKeys,
      accountSection,
      process.dbSection,
      abort,
      activities,
      conversation,
      flags,
      [this](const user::UserCtx& record, bool forbidden) { signIn.broker().Done(record, forbidden); },
      [this](const std::string& name_as_asked) { signIn.broker().Refused(name_as_asked); },
      [this](const std::string& name) { return signIn.broker().Awaits(name); },
      [this] { signIn.broker().Replied(); },
      base::ReleaseFreedMemory,
  };
  handler::AgentSyncService sync{userSync};
  PipeActionParts pipeActions{
      flags,
      [this] { helper.Close(); },
      &abort,
      [this] { return OpenDeviceRandomKey(process); },
      [this] { return process.masterKey.Has(); },
      [] { logger::NotifyErrorFired(); },
      activities,
  };
  const std::string quitTrackingPath = process.dataFolder.Path(quit_manager::kTrackingFile);
  quit_manager::HandBack handBack{
      process.dataFolder.Path(quit_manager::kHandBackFile),
      [this] { return quit_manager::DoQuit(accounts, accountSection, abort, quitTrackingPath); },
      [this] {
        auto wiped =
            db::cleanUpDB(process.verifiers, process.randomKeys, process.flags, process.dbSection, abort, false);
        if (auto kept = process.masterKeyAtRest.Wipe(); !kept) {
          Log().Error("wiping the master key at rest failed ({})", kept.error());
          if (wiped) wiped = kept;
        }
        return wiped;
      },
  };
  // Failures of the hand-back steps are logged inside them.
  handler::DeviceControl device{
      flags,
      status,
      activities,
      [this](std::string_view sealed) { return process.masterKey.Decrypt(sealed); },
      [this] { return quit_manager::Track(accounts, quitTrackingPath); },
      [this] { (void)handBack.Quit(); },
      [this] { (void)handBack.Wipe(); },
      [this] { helper.Close(); },
      [this] { (void)handBack.Begin(); },
      [this] { supervisor.SetDummyRouteMap(); },
  };
  auto_update::SelfUpdater updater{
      std::string(identity::kAgentVersion), process.dataFolder.Path(auto_update::kInstallersFolder),
      [root = process.dataFolder.root()](const std::string& package) {
        return auto_update::RunInstaller(root, package);
      },
      PackageDownloadOptions(process.config, &abort),
      [this](const base::Error& refusal) { activities.AddAgentUpgradeRefused(refusal.message()); }};
  Reporter reporter{inventory, conversation, flags, status, StatusReportPeriod(process.config)};
  activity::Uploader uploader{activityStore, pendingActivities, flags, conversation, clock};
  CloudSupervisor supervisor{
      CloudParts{
          helper,
          conversation,
          HandlerSet{
              .dummy = std::make_shared<handler::Dummy>(),
              .deviceMetaKey = std::make_shared<handler::DeviceMetaKey>(device),
              .deviceStatus = std::make_shared<handler::DeviceStatus>(device),
              .error = std::make_shared<handler::Error>(device),
              .command = std::make_shared<handler::Command>(),
              .deviceUpgrade = std::make_shared<handler::DeviceUpgrade>(
                  [this](const protocol::DeviceUpgrade& upgrade, const base::Signal& session_end) {
                    return updater.Update(upgrade.Major, upgrade.Minor, upgrade.Hotfix, upgrade.BuildNumber,
                                          upgrade.URL, upgrade.Checksum, &session_end);
                  },
                  conversation),
              .user = std::make_shared<handler::User>(userSync, conversation),
              .userChange = std::make_shared<handler::UserChange>(userSync, conversation),
              .notifyWithoutSync = std::make_shared<handler::NotifyDevice>(device, nullptr),
              .notifyWithSync = std::make_shared<handler::NotifyDevice>(device, &sync),
              .groupChangeWithSync = std::make_shared<handler::GroupChange>(sync),
          },
          sync,
          reporter,
          uploader,
          flags,
          status,
          [this] { return process.masterKey.Has(); },
          [this] { return initializeVerifierDb(process, abort); },
          base::StartThread,
          [this] {
            if (restart.Ask()) {
              Log().Info("the first start has reported the PC; the agent restarts to begin its sessions");
            } else {
              Log().Warn("the first start has reported the PC; start the agent again to begin its sessions");
            }
          },
      },
      CloudTimings{.clock = clock},
  };
  SyncThread syncThread{sync,
                        flags,
                        status,
                        conversation,
                        logger::ErrorReports(),
                        process.dataFolder.Path("log"),
                        UserSyncPeriod(process.config)};
};

// The parts live on the heap and stay at one address, which the callbacks that captured it depend
// on.
Wiring::Wiring(ProcessState& process, user::UserInterface& accounts, utils::ISystemLock& account_section)
    : parts_(std::make_unique<Parts>(process, accounts, account_section)) {}
// Defined here because the unique_ptr can delete the parts only where their type is complete.
Wiring::~Wiring() = default;

activity::ActivityLog& Wiring::Activities() { return parts_->activities; }
quit_manager::HandBack& Wiring::HandBack() { return parts_->handBack; }
SignIn& Wiring::SignInRoad() { return parts_->signIn; }
ipc::Router Wiring::PipeRoutes() { return getIpcRouteMap(parts_->status.Get(), parts_->pipeActions); }

const base::Signal& Wiring::Abort() const { return parts_->abort; }
const utils::SystemRoot& Wiring::Root() const { return parts_->root; }

void Wiring::RestoreOfflineSignIn() { service::RestoreOfflineSignIn(parts_->process, parts_->abort); }

// Occupies the calling thread until the abort signal fires.
void Wiring::RunCloudThread() { startWebsocketThreads(parts_->helper, parts_->supervisor, parts_->abort); }

void Wiring::RunSyncThread() { parts_->syncThread.startSyncThread(parts_->abort); }

}  // namespace z7::service
