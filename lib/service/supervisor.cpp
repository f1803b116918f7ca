#include "lib/service/supervisor.h"

#include <optional>
#include <thread>
#include <vector>

#include "lib/base/wait_group.h"
#include "lib/protocol/messages.h"
#include "lib/service/log.h"

namespace z7::service {

// The three tasks of one connection, sharing one cancellation signal.
class CloudSupervisor::Session {
 public:
  base::Signal signal;
  base::WaitGroup tasks;

  // The count is set to three before a thread exists, so Wait cannot return early between two
  // starts. A started task owes one Done; for a task that is not run, Start pays it. If the second
  // start fails, the count drops from 3 to 1 and just the first task is waited for.
  explicit Session(const base::ThreadStarter& start_thread) : startThread_(start_thread) { tasks.Add(3); }
  // Starts one of the three tasks. Once one could not be started, neither it nor any later
  // one runs: each counts as ended at once, and the first failure is kept.
  void Start(const char* name, std::function<void()> task) {
    if (!failure_) {
      auto started = startThread_(name, std::move(task));
      if (started) {
        threads_.push_back(std::move(*started));
        return;
      }
      failure_ = started.error();
    }
    tasks.Done();
  }
  const std::optional<base::Error>& failure() const { return failure_; }
  void Join() {
    tasks.Wait();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  // Blocks until the tasks have ended, so whoever drops a session must first make them end, by its
  // signal or by closing the connection.
  ~Session() { Join(); }

 private:
  const base::ThreadStarter& startThread_;
  std::optional<base::Error> failure_;
  std::vector<std::thread> threads_;
};

CloudSupervisor::CloudSupervisor(CloudParts parts, CloudTimings timings)
    : parts_(std::move(parts)), timings_(timings) {}

CloudSupervisor::~CloudSupervisor() = default;

void CloudSupervisor::install(RouteTable table) {
  // The status check and the map change share one lock, so two installs cannot interleave. Once
  // the status hands back, a request for another table still installs the ignoring one.
  std::lock_guard lock(routesMu_);
  if (utils::HandsBack(parts_.status.Get())) table = RouteTable::kIgnoring;
  parts_.conversation.SetRouteMap(BuildRouteMap(table, parts_.handlers));
}

void CloudSupervisor::SetDummyRouteMap() { install(RouteTable::kIgnoring); }
void CloudSupervisor::SetRouteBeforeMetaKeyReady() { install(RouteTable::kBeforeMasterKey); }
void CloudSupervisor::SetRouteBeforeDeviceStatusReady() { install(RouteTable::kBeforeDeviceStatus); }

// False means the status has no table of its own and the caller must not go live. The current map
// then stays, unless the status hands back.
bool CloudSupervisor::SetRouteForStatus(std::string_view status) {
  RouteTable table;
  if (status == utils::status::kStaged) {
    table = RouteTable::kStaged;
  } else if (status == utils::status::kApproved) {
    table = RouteTable::kApproved;
  } else if (status == utils::status::kRestricted) {
    table = RouteTable::kRestricted;
  } else {
    if (utils::HandsBack(status)) SetDummyRouteMap();  // the session lingers until its connection ends
    return false;
  }
  install(table);
  return true;
}

base::Result<void> CloudSupervisor::getMasterKey() {
  auto queued = parts_.conversation.BufferResponse("deviceMetaKey", protocol::GetDeviceMetaKey{});
  if (!queued) Log().Error("Failed to BufferResponse {}", queued.error());
  return queued;
}

base::Result<void> CloudSupervisor::updateDeviceStatus() {
  auto queued = parts_.conversation.BufferResponse("deviceStatus", protocol::GetDeviceStatus{});
  if (!queued) Log().Error("Failed to BufferResponse {}", queued.error());
  return queued;
}

base::Result<void> CloudSupervisor::getInitInfo(const base::Signal& session) {
  utils::FlagWatcher& flags = parts_.flags;
  // Cleared before asking: a true left by an earlier session would end the wait below without a
  // fresh answer.
  flags.set(false, {utils::kDeviceStatusReady});
  if (!parts_.masterKeyHeld()) {
    // The route goes in before the request, or a quick answer would reach the dummy handler and
    // the wait would run out.
    SetRouteBeforeMetaKeyReady();
    if (auto asked = getMasterKey(); !asked) return asked;
    if (!flags.Wait(utils::kMasterKeyReady, true, &session, timings_.initWait, timings_.clock)) {
      return base::Unexpected(base::Error("master key is not ready in time"));
    }
  }
  // The flag is set after a successful open, so later sessions skip this while it stays set; after
  // a failure the next session tries again.
  if (!flags.Get(utils::kVerifierStoreReady)) {
    if (auto opened = parts_.initializeVerifierDb(); !opened) return opened;
    flags.set(true, {utils::kVerifierStoreReady});
    Log().Info("Verifier db ready");
  }
  SetRouteBeforeDeviceStatusReady();
  if (auto asked = updateDeviceStatus(); !asked) return asked;
  if (!flags.Wait(utils::kDeviceStatusReady, true, &session, timings_.initWait, timings_.clock)) {
    return base::Unexpected(base::Error("device status is not ready in time"));
  }
  return {};
}

// The two reports are independent: a failure of the first does not hold back the second. The
// status report is sent only if reportSystemStatus yields true.
base::Result<void> CloudSupervisor::rebootNeededDo() {
  SetDummyRouteMap();
  base::Result<void> result;
  if (auto queued = parts_.reporter.reportSystemStatus(); !queued) {
    Log().Error("reportSystemStatus failed {}", queued.error());
    result = base::Unexpected(queued.error());
  } else if (*queued) {
    result = parts_.conversation.SendResponse();
    if (!result) Log().Error("SendResponse for reportSystemStatus failed {}", result.error());
  }
  if (auto queued = parts_.reporter.reportSystemInfo(); !queued) {
    Log().Error("reportSystemInfo failed {}", queued.error());
    result = queued;
  } else {
    result = parts_.conversation.SendResponse();
    if (!result) Log().Error("SendResponse for reportSystemInfo failed {}", result.error());
  }
  return result;
}

void CloudSupervisor::runConversation(Session& session) {
  Log().Info("Conversation start");
  parts_.conversation.Run();
  // The end of the conversation ends the whole session: the reporter and the uploader were given
  // this same signal.
  session.signal.Fire();
  session.tasks.Done();
  Log().Info("Conversation stop");
}

void CloudSupervisor::Run(const base::Signal& abort) {
  ConversationHelper& helper = parts_.helper;
  while (!abort.Fired()) {
    if (parts_.flags.Get(utils::kOfflineOnRequest)) {
      Log().Info("DisconnectedMock set, don't connect");
      (void)parts_.flags.Wait(utils::kOfflineOnRequest, false, &abort, std::chrono::milliseconds(-1));
      continue;
    }
    const std::string status = parts_.status.Get();
    if (utils::HandsBack(status)) {
      Log().Info("deviceStatus go into {}, break", status);
      return;
    }
    auto connected = helper.ResetConnectionWithBackoff(abort);
    if (abort.Fired()) return;
    if (!connected) {
      // The first failure of an outage is a warning; the ones after it, one a back-off step for
      // as long as the cloud stays away, say nothing new.
      Log().Log(helper.backoff().failures() == 0 ? logger::Level::kWarning : logger::Level::kDebug,
                std::source_location::current(), fmt::format("create connection failed: {}", connected.error()));
      helper.backoff().Failed();
      continue;
    }
    if (status == utils::status::kRebootNeeded) {
      // Failures are logged inside; the next start's sessions report again. The connection
      // stays until the stop.
      (void)rebootNeededDo();
      parts_.firstStartReported();
      return;
    }
    if (!RunSession(abort)) return;
  }
}

bool CloudSupervisor::RunSession(const base::Signal& abort) {
  ConversationHelper& helper = parts_.helper;
  auto session = std::make_unique<Session>(parts_.startThread);
  Session& s = *session;
  s.Start("z7-reporter", [this, &s] { parts_.reporter.runReporter(s.tasks, s.signal); });
  s.Start("z7-conversation", [this, &s] { runConversation(s); });
  s.Start("z7-uploader", [this, &s] { parts_.uploader.RunUploader(s.tasks, s.signal); });
  if (s.failure()) {
    // A session short of a task is not run: it fails like a dial, and the back-off retries it.
    Log().Error("session not started: {}", *s.failure());
    s.signal.Fire();
    helper.Close();
    helper.backoff().Failed();
    return true;
  }

  if (auto ready = getInitInfo(s.signal); !ready) {
    if (abort.Fired()) {
      helper.Close();
      return false;  // the session ends with its connection
    }
    if (parts_.status.Get() != utils::status::kRestricted) {
      Log().Error("getInitInfo failed: {}", ready.error());
      helper.backoff().Failed();
      helper.Close();
      return true;  // the session ends with its connection
    }
    Log().Warn("getInitInfo failed: {}", ready.error());
  }

  const std::string status = parts_.status.Get();
  if (!SetRouteForStatus(status)) {
    Log().Info("deviceStatus go into {}, break", status);
    lingering_ = std::move(session);  // runs on until its connection ends
    return false;
  }
  if (status == utils::status::kApproved) {
    if (auto synced = parts_.sync.SyncUser(false); !synced) Log().Error("SyncUser failed: {}", synced.error());
  }
  if (parts_.conversation.isDone() || s.signal.Fired()) {
    // The cloud (or something in front of it) ended the conversation before the session was
    // live: a failed attempt like any other, so the back-off climbs. The conversation ends
    // first; the session's signal follows once its three tasks have.
    Log().Warn("session ended before it was live");
    helper.backoff().Failed();
    helper.Close();
    return true;
  }
  helper.backoff().Succeeded();
  parts_.flags.set(true, {utils::kConnected});
  s.tasks.Wait();
  helper.Close();
  parts_.flags.set(false, {utils::kConnected});
  return true;
}

// Destroying the session joins its threads; with none kept this does nothing. Call it after the
// loop thread is joined, as that thread fills lingering_.
void CloudSupervisor::WaitForLingeringSession() { lingering_.reset(); }

void startWebsocketThreads(ConversationHelper& helper, CloudSupervisor& supervisor, const base::Signal& abort,
                           const base::ThreadStarter& start_thread) {
  Log().Info("[websocketThreads] start");
  std::thread loop;
  // A back-off of its own on the helper's clock, as the loop's attempts will have.
  Backoff retry = helper.backoff();
  while (!abort.Fired()) {
    auto started = start_thread("z7-cloud-loop", [&] { supervisor.Run(abort); });
    if (started) {
      loop = std::move(*started);
      break;
    }
    Log().Error("cloud thread not started: {}", started.error());
    retry.Failed();
    if (retry.WaitOut(abort)) break;
  }
  abort.Wait();
  helper.Close();
  if (loop.joinable()) loop.join();
  supervisor.WaitForLingeringSession();
  Log().Info("[websocketThreads] stopped");
}

}  // namespace z7::service
