// An approved PC whose agent executable talks to the test cloud: the system root with the
// PC, its local accounts and the enrolled device, both user stores as a synchronisation left
// them, and the cloud side of the conversation (frames kept per channel, so waiting for one
// channel loses none of the others).
#pragma once

#include <chrono>
#include <deque>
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
#include "test/support/temp_root.h"
#include "test/support/test_keys.h"
#include "test/support/test_cloud.h"

namespace z7::testing {

// The local accounts of the PC, as the files under etc/ hold them.
struct LocalAccounts {
  std::string passwd;
  std::string shadow;
  std::string group;
};

class AgentOnTestCloud {
 public:
  // Lays down an approved device (status "approved", login_timeout `login_timeout_s`) with
  // these accounts; `executable` is the agent, not started yet.
  AgentOnTestCloud(std::string executable, const DeviceSecrets& secrets, const TestPki& pki,
                   const LocalAccounts& accounts, int login_timeout_s = 5);
  ~AgentOnTestCloud();

  const TempRoot& root() const { return root_; }
  TestCloud& cloud() { return *cloud_; }
  AgentProcess& agent() { return *agent_; }
  std::string SocketPath() const { return root_.Path("run/velmz7ia-service.sock"); }
  // The socket open to every user.
  std::string UserSocketPath() const { return root_.Path("run/velmz7ia-user.sock"); }

  // Writes the users into both stores, as a user synchronisation would (password-changed
  // flag clear); before Start.
  void StoreUsers(std::span<const user::UserCtx> users) const;

  // `timescale` divides the agent's own pauses and waits (VELMZ7IA_TEST_TIMESCALE): the
  // activity upload pace among them.
  void Start(int timescale = 1);
  // Stops the agent as the service manager does (SIGTERM); its exit status, or none when it
  // did not end within the service's 5-second stop bound (and a second to spare).
  std::optional<int> Stop();
  // From now on the cloud answers the start-up questions itself: the master key and the
  // status "approved" (on this connection and on every later one).
  void AnswerStartUp();
  // Answers the master-key question the agent already asked, and sets up AnswerStartUp.
  bool SendMasterKeyAndAnswerStartUp();

  // The body of the next frame the agent sent on `channel`; frames of other channels are
  // kept for their own calls.
  std::optional<nlohmann::ordered_json> Next(std::string_view channel, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Sends an envelope on the channel; `body` is JSON.
  bool Send(std::string_view channel, std::string_view body);

  std::string ServiceLog() const;
  // Waits until the service log holds the text `count` times.
  bool LogSaysTimes(std::string_view text, int count, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  // What the stores hold now (read beside the running agent).
  std::vector<user::UserCtx> StoredUsers() const;
  std::optional<db::RandomDbUserCtx> RandomRow(const std::string& user_id) const;

 private:
  const std::string executable_;
  const DeviceSecrets& secrets_;
  TempRoot root_;
  std::unique_ptr<TestCloud> cloud_;
  std::unique_ptr<AgentProcess> agent_;
  std::deque<nlohmann::ordered_json> backlog_;
};

}  // namespace z7::testing
