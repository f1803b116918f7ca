// The cloud thread: decides whether to connect, connects with back-off, runs one session per
// connection, walks each session through its start-up phase (master key, verifier store,
// device status) and routes the cloud channels by device status.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "lib/activity/uploader.h"
#include "lib/base/clock.h"
#include "lib/base/signal.h"
#include "lib/base/threads.h"
#include "lib/handler/sync_service.h"
#include "lib/service/conversation_helper.h"
#include "lib/service/reporter.h"
#include "lib/service/route_tables.h"
#include "lib/utils/device_status.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/conversation.h"

namespace z7::service {

// What the cloud thread works with; lib/service wires the process-wide pieces in.
struct CloudParts {
  ConversationHelper& helper;
  websocket::Conversation& conversation;
  HandlerSet handlers;
  handler::ISyncService& sync;
  Reporter& reporter;
  activity::Uploader& uploader;
  utils::FlagWatcher& flags;
  utils::DeviceStatusStore& status;
  // Whether the master key has been opened in this process.
  std::function<bool()> masterKeyHeld;
  // Opens the verifier store for this session.
  std::function<base::Result<void>()> initializeVerifierDb;
  // Starts the tasks of a session.
  base::ThreadStarter startThread = base::StartThread;
  // The first start after installation has sent its one report: the agent is started again.
  std::function<void()> firstStartReported = [] {};
};

// The cloud thread's own waits, in time of `clock`. The start-up waits end early once the
// cloud has answered.
struct CloudTimings {
  base::Clock clock;
  // Each wait of the start-up phase.
  std::chrono::milliseconds initWait{30000};
};

class CloudSupervisor {
 public:
  explicit CloudSupervisor(CloudParts parts, CloudTimings timings = {});
  // Waits for a session that was left running; its connection must be closed first.
  ~CloudSupervisor();
  CloudSupervisor(const CloudSupervisor&) = delete;
  CloudSupervisor& operator=(const CloudSupervisor&) = delete;

  // The cloud thread loop: returns when `abort` fires, or when the device status says the
  // device is out of the tenant.
  void Run(const base::Signal& abort);

  // Each installs its table, except that once the stored device status hands the device
  // back only the ignoring table is installed: nothing the cloud sends may act any more.
  void SetRouteBeforeMetaKeyReady();
  void SetRouteBeforeDeviceStatusReady();
  void SetDummyRouteMap();
  // Installs the table of "staged", "approved" or "restricted"; false for any other status.
  bool SetRouteForStatus(std::string_view status);

  // The start-up phase of a session.
  base::Result<void> getInitInfo(const base::Signal& session);
  // The one report of the first start after installation, sent while no conversation runs.
  base::Result<void> rebootNeededDo();

  // Waits for the tasks of a session left running when the loop ended; the connection must
  // have been closed.
  void WaitForLingeringSession();

 private:
  class Session;

  // One connection's lifetime, from the start-up phase to the end of its tasks. False when
  // the loop must end.
  bool RunSession(const base::Signal& abort);
  void runConversation(Session& session);
  base::Result<void> getMasterKey();
  base::Result<void> updateDeviceStatus();
  void install(RouteTable table);

  CloudParts parts_;
  const CloudTimings timings_;
  // Orders the cloud thread's installs against the ignoring table that a handler installs
  // once it has stored a hand-back status.
  std::mutex routesMu_;
  std::unique_ptr<Session> lingering_;
};

// The body of the cloud worker thread: runs the loop on a thread of its own until `abort`
// fires, then closes the connection so that a blocked read ends, and waits for it all. A
// loop thread that cannot be started is tried again with the back-off.
void startWebsocketThreads(ConversationHelper& helper, CloudSupervisor& supervisor, const base::Signal& abort,
                           const base::ThreadStarter& start_thread = base::StartThread);

}  // namespace z7::service
