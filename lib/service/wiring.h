// The agent's objects above the stores, made once for a run and wired together here: the
// activity log, the cloud session (supervisor, handlers, reporter, uploader) and the sync
// thread. Nothing below lib/service sees this file; the packages take what they use as
// constructor arguments.
#pragma once

#include <functional>
#include <memory>

#include "lib/activity/activity_log.h"
#include "lib/handler/sync_service.h"
#include "lib/ipc/router.h"
#include "lib/quit_manager/hand_back.h"
#include "lib/service/process_state.h"
#include "lib/service/sign_in.h"
#include "lib/user/user_interface.h"
#include "lib/utils/system_lock.h"
#include "lib/websocket/outbound.h"

namespace z7::service {

class Wiring {
 public:
  // Made once the start-up steps have opened the process's stores. The cloud session's waits
  // run on the process's clock, and every thread returns once its abort signal has fired.
  // `accounts` is the account platform, guarded across processes by `account_section`.
  Wiring(ProcessState& process, user::UserInterface& accounts, utils::ISystemLock& account_section);
  Wiring(const Wiring&) = delete;
  Wiring& operator=(const Wiring&) = delete;
  ~Wiring();

  activity::ActivityLog& Activities();
  // The hand-back of a device out of the tenant, with its record of what is done.
  quit_manager::HandBack& HandBack();
  // The login broker and the handshake of the sign-in socket.
  SignIn& SignInRoad();
  // A fresh route table of the sign-in socket for the device status as it is now.
  ipc::Router PipeRoutes();
  // The process's abort signal: every worker thread returns once it has fired.
  const base::Signal& Abort() const;
  // The system root the agent runs on; its sockets live there.
  const utils::SystemRoot& Root() const;

  // Opens the verifier store with the master key's copy at rest, before any session.
  void RestoreOfflineSignIn();
  // Bodies of the cloud and sync worker threads; both return once the service stops.
  void RunCloudThread();
  void RunSyncThread();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace z7::service
