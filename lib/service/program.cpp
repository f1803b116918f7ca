/*
 * Runs the service from start to stop. Start launches a thread for run, which prepares the log,
 * configuration, keys, status and stores in order, creates the agent and starts its worker
 * threads. A failed preparation step mostly ends run before any worker exists. The wait group
 * workers_ ties the threads together: run stays until it is empty, while Stop fires the abort
 * signal and waits for it only up to a limit. JoinIfFinished collects the threads once run has
 * ended.
 */
#include "lib/service/program.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "lib/identity/identity.h"
#include "lib/logger/logger.h"
#include "lib/logger/stderr_file.h"
#include "lib/service/backoff.h"
#include "lib/service/log.h"
#include "lib/service/startup_steps.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/device_status.h"

namespace z7::service {

// Destroying a std::thread that is still joinable terminates the process, so threads nobody joined
// are detached first.
Program::~Program() {
  if (run_thread_.joinable()) run_thread_.detach();
  std::lock_guard lock(threads_mu_);
  for (std::thread& t : threads_) {
    if (t.joinable()) t.detach();
  }
}

base::Result<void> Program::Start() {
  try {
    run_thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "z7-startup");
      run();
      // Fires on every return from run, early failures included, so JoinIfFinished also works
      // after a start-up that failed.
      run_finished_.Fire();
    });
  } catch (const std::system_error& e) {
    return base::Unexpected(base::Error(fmt::format("unable to start the start-up thread: {}", e.what())));
  }
  return {};
}

void Program::StartWorker(const char* name, void (Agent::*body)()) {
  // Counted before the thread exists, so that run cannot find the group empty while a worker is
  // still starting. If the thread cannot be created, the handler below takes the count back;
  // otherwise run would wait forever.
  workers_.Add(1);
  std::lock_guard lock(threads_mu_);
  try {
    threads_.emplace_back([this, name, body] {
      pthread_setname_np(pthread_self(), name);
      (agent_.get()->*body)();
      workers_.Done();
    });
  } catch (const std::system_error& e) {
    workers_.Done();
    Log().Error("unable to start thread {}: {}", name, e.what());
  }
}

void Program::run() {
  const utils::DataFolder& data_folder = process_.parts.dataFolder;
  const std::string log_folder = data_folder.Path("log");
  // The mode is set explicitly because the process umask of 077 would keep others out of a newly
  // made folder. A failure is logged and the start goes on.
  if (::chmod(log_folder.c_str(), 0755) != 0) {
    Log().Error("Failed to change log folder to proper permission: {}",
                base::Error::FromErrno(errno, fmt::format("chmod {}", log_folder)));
  }
  if (auto opened = logger::InitStdErrFile(log_folder + "/stderr.txt"); !opened) {
    Log().Error("InitStdErrFile failed");
    return;
  }
  logger::ResetLogPathAndLogLevel(log_folder + "/service.log", data_folder.Path("component.debug"));
  Log().Info("====== Start service: {} ======", identity::kAgentVersion);

  // Clearing the installers folder is best effort: neither a missing folder nor a failed removal
  // stops the start.
  std::error_code ignored;
  std::filesystem::remove_all(data_folder.Path("installers"), ignored);

  if (auto migrated = steps::RunConfigMigrations(process_.parts.config, data_folder); !migrated) {
    Log().Error("updater.ConfigUpdater failed ({})", migrated.error());
    return;
  }
  if (auto key = steps::InitDeviceKey(process_.parts.key2); !key) {
    Log().Error("key2 Init failed ({})", key.error());
    return;
  }
  utils::DeviceStatusHolder& device_status = process_.parts.deviceStatus;
  if (auto reloaded = device_status.ReloadDeviceStatus(); !reloaded) {
    Log().Error("ReloadDeviceStatus failed ({})", reloaded.error());
    return;
  }
  // A copy that keeps the status as loaded. The changes stored below do not alter it, and the
  // later choice of workers relies on that.
  const std::string status = device_status.GetDeviceStatus();
  Log().Info("Service start with status '{}'", status);

  // Both tests look at the loaded status, so one start moves at most one step: kNewlyInstalled
  // becomes kRebootNeeded here and does not go straight on to kInit.
  std::string_view next;
  if (status == utils::status::kNewlyInstalled) next = utils::status::kRebootNeeded;
  if (status == utils::status::kRebootNeeded) next = utils::status::kInit;
  if (!next.empty()) {
    if (auto stored = device_status.SetDeviceStatus(next); !stored) {
      Log().Error("SetDeviceStatus failed ({})", stored.error());
      return;
    }
  }
  if (auto opened = steps::InitRandomKeyStore(process_.parts.randomKeys); !opened) {
    Log().Error("Unable to init random db ({})", opened.error());
    return;
  }
  if (auto opened = steps::InitActivityCache(process_.parts.activityCache); !opened) {
    Log().Error("Unable to init activity db ({})", opened.error());
    return;
  }
  auto changed = steps::CheckDeviceSignature(process_.environment.root, data_folder, process_.parts.deviceSignature);
  if (!changed) {
    Log().Error("checkDeviceSignature failed ({})", changed.error());
    return;
  }
  // Made only now, when the device key, the stores and the signature its parts refer to have been
  // prepared.
  agent_ = make_agent_(process_);
  if (*changed) {
    // The hand-back is recorded before the new status is stored. If storing fails, the start still
    // continues.
    agent_->RecordHandBack();
    if (auto stored = device_status.SetDeviceStatus(utils::status::kDeviceSignatureChanged); !stored) {
      Log().Error("SetDeviceStatus failed ({})", stored.error());
    }
  }
  // The hand-back of this start, or what a stop or a crash left of an earlier one.
  const bool handed_back = !utils::HandsBack(device_status.GetDeviceStatus()) || agent_->FinishHandBack();
  agent_->RecordAgentUpgrade();
  // Before the first session, and without one: sign-ins are served from the store.
  if (utils::RunsCloudThread(status) && !utils::HandsBack(device_status.GetDeviceStatus())) {
    agent_->RestoreOfflineSignIn();
  }

  // The pipe worker runs in every status that gets this far; the other two depend on the status.
  StartWorker("z7-pipe", &Agent::RunPipe);
  // The status read above decides, not one stored since: after a signature change the cloud
  // and sync threads start and stand down by themselves.
  if (utils::ServesOnlyThePipe(status)) {
    Log().Info("Device status: {}", status);
  } else {
    StartWorker("z7-cloud", &Agent::RunCloud);
    StartWorker("z7-sync", &Agent::RunSync);
  }
  // An account or store section held elsewhere: tried again until it is done or the stop.
  Backoff retry(process_.environment.clock);
  // Failed comes before the first wait because a back-off without failures does not wait at all.
  // The centres then grow as 1 s, 3 s, 7 s and 10 s. WaitOut returns true when the stop comes
  // first, which ends the loop.
  for (retry.Failed(); !handed_back && !retry.WaitOut(process_.abort); retry.Failed()) {
    if (agent_->FinishHandBack()) break;
  }
  workers_.Wait();
}

base::Result<void> Program::Stop() {
  Log().Info("Service stopping ...");
  process_.abort.Fire();
  // A worker that outlasts the limit is only warned about; it keeps running and Stop carries on.
  if (!workers_.WaitUntil(base::Deadline::In(kStopTimeout))) Log().Warn("stopping service timeout");
  Log().Info("====== Stop service: {} ======", identity::kAgentVersion);
  utils::DeviceStatusHolder& device_status = process_.parts.deviceStatus;
  // A stop counts as the awaited restart: after a first start that stored kRebootNeeded, the next
  // start already finds kInit.
  if (device_status.GetDeviceStatus() == utils::status::kRebootNeeded) {
    (void)device_status.SetDeviceStatus(utils::status::kInit);
  }
  return {};
}

bool Program::JoinIfFinished() {
  // Returns at once while run is active, so the caller can poll. After a true result run_thread_
  // is no longer joinable, and a further call would fail at the join.
  if (!run_finished_.Fired()) return false;
  // run only returns after the wait group reached zero, so every worker has ended its body.
  run_thread_.join();
  std::lock_guard lock(threads_mu_);
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  return true;
}

}  // namespace z7::service
