// A PC whose agent executable talks to the test cloud, the one fixture of the end-to-end tests
// that run the agent against a cloud: the system root with the PC, its local accounts and the
// enrolled device, optionally both user stores as a synchronisation left them, and the cloud
// side of the conversation (frames kept per channel, so waiting for one channel loses none of
// the others). The agent runs on real time, or on a faster clock (Start).
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/db/random_db.h"
#include "lib/user/context/user_ctx.h"
#include "test/support/agent_process.h"
#include "test/support/enrolled_device.h"
#include "test/support/local_accounts.h"
#include "test/support/temp_root.h"
#include "test/support/test_cloud.h"
#include "test/support/test_keys.h"

namespace z7::testing {

// How long the service manager gives the agent to stop; Stop waits a second more for the
// process to end.
inline constexpr std::chrono::milliseconds kStopBound{5000};

class AgentOnTestCloud {
 public:
  // A system root that trusts the test cloud's certificate authority, and the cloud; nothing
  // installed yet (Install).
  AgentOnTestCloud(const DeviceSecrets& secrets, const TestPki& pki);
  // An approved device (status "approved", login_timeout `login_timeout_s`) with these
  // accounts, installed at once; the agent is not started yet.
  AgentOnTestCloud(const DeviceSecrets& secrets, const TestPki& pki, const LocalAccounts& accounts,
                   int login_timeout_s = 5);
  ~AgentOnTestCloud();
  AgentOnTestCloud(const AgentOnTestCloud&) = delete;
  AgentOnTestCloud& operator=(const AgentOnTestCloud&) = delete;

  // Lays down the PC (unless the root already has one), its inventory and accounts, and the
  // agent enrolled with `status`, pointing at `domain` ("host:port"; the test cloud when empty).
  void Install(std::string_view status, const std::string& domain = "",
               const LocalAccounts& accounts = RootAndServiceAccount());
  // Records the agent's own version as the installed one: its start adds no upgrade activity.
  void MarkOwnVersionInstalled() const;
  // Writes the users into both stores, as a user synchronisation would (password-changed
  // flag clear), the directory having confirmed them at `confirmed`; before Start.
  void StoreUsers(std::span<const user::UserCtx> users,
                  std::chrono::system_clock::time_point confirmed = std::chrono::system_clock::now()) const;

  const TempRoot& root() const { return root_; }
  TestCloud& cloud() { return *cloud_; }
  AgentProcess& agent() { return *agent_; }
  std::string SocketPath() const { return root_.Path("run/velmz7ia-service.sock"); }
  // The socket open to every user.
  std::string UserSocketPath() const { return root_.Path("run/velmz7ia-user.sock"); }

  // A new cloud, on a port of its own, in place of the old one (whose connections end); the
  // data folder points at it.
  void ReplaceCloud();

  // Starts the agent with no proxy in its environment. With a `clock_speed` above 1 the agent
  // on that faster clock runs instead: its own pauses and waits (back-off, upload pace) last
  // 1/clock_speed of their real length.
  // `extra_env` is added to its environment, in place of what it names (NOTIFY_SOCKET, to run
  // it as systemd does; https_proxy, to send it through a proxy).
  void Start(int clock_speed = 1, const std::map<std::string, std::string>& extra_env = {});
  // Stops the agent as the service manager does (SIGTERM); its exit status, or none when it
  // did not end within the stop bound and a second to spare.
  std::optional<int> Stop();
  // SIGKILL, and waits until the process is gone; false when it is still there.
  bool Kill();

  // From now on the cloud answers the start-up questions itself: the master key and `status`
  // (on this connection and on every later one).
  void AnswerStartUp(std::string_view status = "approved");
  // Answers the master-key question the agent already asked, and sets up AnswerStartUp.
  bool SendMasterKeyAndAnswerStartUp();

  // The body of the next frame the agent sent on `channel`; frames of other channels are
  // kept for their own calls.
  std::optional<nlohmann::ordered_json> Next(std::string_view channel,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Forgets every frame received so far.
  void Drain();
  // Sends an envelope on the channel; `body` is JSON.
  bool Send(std::string_view channel, std::string_view body);

  std::string ServiceLog() const;
  // How many times the service log holds the text.
  int LogCount(std::string_view text) const;
  bool LogSays(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    return LogSaysTimes(text, 1, timeout);
  }
  // Waits until the service log holds the text `count` times.
  bool LogSaysTimes(std::string_view text, int count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  // Waits until the agent's `starts`-th run (counted in this root's log) serves its sign-in
  // socket.
  bool ServesSignIns(int starts = 1, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    return LogSaysTimes("serving sign-ins on", starts, timeout);
  }

  // What the stores hold now (read beside the running agent).
  std::vector<user::UserCtx> StoredUsers() const;
  std::optional<db::RandomDbUserCtx> RandomRow(const std::string& user_id) const;

 protected:
  const DeviceSecrets& secrets_;
  const TestPki& pki_;
  TempRoot root_;
  std::unique_ptr<TestCloud> cloud_;
  std::unique_ptr<AgentProcess> agent_;

 private:
  std::deque<nlohmann::ordered_json> backlog_;
};

}  // namespace z7::testing
