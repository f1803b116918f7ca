// A connection to the agent as the sign-in component uses it: sign a user in with a
// password (after which the connection is encrypted under the session key) and call the
// agent's actions. Every request gets a fresh time-out that bounds each of its reads and
// writes. One client serves one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/ipc/channel_pipe.h"
#include "lib/ipc/envelope.h"
#include "lib/ipc/handshake.h"
#include "lib/ipc/string_ipc.h"
#include "tools/signin/client/agent_socket.h"
#include "tools/signin/client/client_handshake.h"
#include "tools/signin/client/secret.h"

namespace z7::signin {

// The agent's longest answer and the time it takes to arrive on a loaded machine.
inline constexpr std::chrono::milliseconds kLookUpTimeout = ipc::kLongestAnswer + std::chrono::seconds(2);

struct ClientOptions {
  // Empty: DefaultSocketPath().
  std::string socket_path;
  // Bound on each request, from its first write to its last read.
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
  // The least a look-up (a sign-in's first step) is given, whatever `timeout` says: the
  // agent's longest answer (it asks the directory for up to its login_timeout) and a margin,
  // so that a look-up without an answer means an agent that does not answer at all. Only a
  // test of such an agent shortens it.
  std::chrono::milliseconds look_up_timeout = kLookUpTimeout;
};

// One audit activity for "add_activity".
struct Activity {
  int level = 0;
  // Milliseconds since 1970-01-01 00:00 UTC.
  std::int64_t log_time_ms = 0;
  std::string actor;
  std::string event;
  std::vector<std::string> display_args;
};

class AgentClient {
 public:
  static base::Result<std::unique_ptr<AgentClient>> Connect(const ClientOptions& options);
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  // The whole handshake; on success the connection is encrypted and the user's parameters
  // are returned. A failed sign-in leaves the connection as it was, except that a time-out
  // or a broken answer leaves it unusable. Only a look-up that gets no answer fails with
  // ErrAgentTimeout: once the agent has answered it, a proof it does not judge in time is
  // ErrAgentFailure.
  // `code` is the user's one-time code, for a user whose sign-in needs one (ErrCodeRequired
  // without it, before anything is proved).
  base::Result<UserParameters> SignIn(std::string_view username, std::string_view password, std::string_view code = {});
  // The same in two halves, so that a caller can learn whether the agent knows the user
  // before it asks for a password. LookUp is step 1: whether the agent would let the user
  // sign in now, with the user's parameters; the agent then waits for the proof, so after a
  // successful LookUp the connection serves only CompleteSignIn.
  base::Result<UserParameters> LookUp(std::string_view username);
  base::Result<void> CompleteSignIn(const UserParameters& user, std::string_view password, std::string_view code = {});
  bool signed_in() const { return signed_in_; }

  // "check_master_key" and "check_websocket_connected": the agent holds its master key, and
  // is connected to the cloud.
  base::Result<bool> CheckMasterKey();
  base::Result<bool> CheckWebsocketConnected();
  // "set_connected": takes the agent off the cloud (false) or lets it connect again (true);
  // the agent answers once the connection state is reached.
  base::Result<void> SetConnected(bool connected);
  // "get_random_key" (needs a signed-in connection): the device random key.
  base::Result<Secret> GetRandomKey(std::string_view username);
  // "check_login": reports a sign-in problem of the process so that the agent uploads logs.
  base::Result<void> CheckLogin(std::uint64_t process_id);
  // "add_activity".
  base::Result<void> AddActivity(const Activity& activity);

 private:
  AgentClient(std::unique_ptr<AgentConnection> conn, const ClientOptions& options);
  // Starts the time-out of one request, `at_least` or the client's own if longer; returns when
  // it ends.
  base::Deadline Arm(std::chrono::milliseconds at_least = {});
  // One action: its answer's data on success.
  base::Result<ipc::Json> Call(std::string_view action, const ipc::Json& data);
  base::Result<bool> Ready(std::string_view action);

  std::unique_ptr<AgentConnection> conn_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds lookUpTimeout_;
  ipc::StringIpc framed_;
  ipc::ChannelPipe channel_;
  // Where the stream stands: ready for a request, waiting for the proof after LookUp, or out
  // of step after a request broke off half-way (the agent may still send its answer).
  enum class Stream { kInStep, kAwaitingProof, kOutOfStep };
  base::Result<void> Expect(Stream state) const;

  bool signed_in_ = false;
  Stream stream_ = Stream::kInStep;
};

}  // namespace z7::signin
