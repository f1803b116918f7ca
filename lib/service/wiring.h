// The process-wide objects above the stores, made once and wired together here: the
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
#include "lib/service/sign_in.h"
#include "lib/websocket/outbound.h"

namespace z7::service {

// Shortens every wait of the cloud session (back-off, start-up waits, upload pace) by this
// divisor; read from VELMZ7IA_TEST_TIMESCALE so that end-to-end tests do not wait minutes.
// 1 (no change) when unset or not a whole number of at least 1.
int TestTimescale();

class Wiring {
 public:
  // Made on first use, which must come after the start-up steps have opened the stores
  // (the agent-upgrade activity is its first user).
  static Wiring& Get();

  activity::ActivityLog& Activities();
  // The hand-back of a device out of the tenant, with its record of what is done.
  quit_manager::HandBack& HandBack();
  // The conversation, as every producer of outbound messages sees it.
  websocket::Outbound& Outbound();
  // Closes the live cloud connection, ending the session; the cloud thread reconnects.
  void CloseCloudConnection();
  handler::ISyncService& SyncService();
  // The login broker and the handshake of the sign-in socket.
  SignIn& SignInRoad();
  // A fresh route table of the sign-in socket for the device status.
  ipc::Router PipeRoutes(std::string_view device_status);

  // Bodies of the cloud and sync worker threads; both return once the service stops.
  void RunCloudThread();
  void RunSyncThread();

  ~Wiring();

 private:
  Wiring();
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace z7::service
