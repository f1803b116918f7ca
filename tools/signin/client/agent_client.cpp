/*
 * Runs sign-ins and action requests over one agent connection, keeping a small state that says
 * whether the next frame may be a request or must be a password proof. Each operation checks that
 * state, arms a fresh deadline, exchanges records through the channel and then notes where the
 * stream stands. A successful look-up makes it await the proof; an answered proof brings it back
 * and, if accepted, adds encryption. Once out of step it stays so, and the caller needs a new
 * client.
 */
#include "tools/signin/client/agent_client.h"

#include <algorithm>

#include "lib/ipc/encrypted_channel.h"
#include "tools/signin/client/answer.h"
#include "tools/signin/client/errors.h"

namespace z7::signin {
namespace {

// An action's answer keeps its error record under "data".
constexpr std::string_view kActionErrorKey = "data";

// Whether the agent and this side still agree on where the stream stands after a failure:
// the agent answered it (every refusal ends the handshake or the request cleanly), or
// nothing was sent. Anything else (a time-out, a broken answer, a failure half-way through
// the handshake) leaves frames unaccounted for.
bool InStep(const base::Error& err) {
  // An error not named here counts as out of step. A wrong false costs only the connection, while
  // a wrong true lets a late answer be read as the reply to the next request.
  for (const base::Error* answered :
       {&ErrAgentFailure(), &ErrWrongPassword(), &ErrUserForbidden(), &ErrDirectoryUnavailable(),
        &ErrUnknownUserStatus(), &ErrUserDisabled(), &ErrUserStaged(), &ErrPasswordPending(), &ErrPasswordExpired(),
        &ErrServerNotProved(), &ErrBadUsername(), &ErrThrottled()}) {
    if (err.Is(*answered)) return true;
  }
  return false;
}

}  // namespace

base::Result<std::unique_ptr<AgentClient>> AgentClient::Connect(const ClientOptions& options) {
  std::string path = options.socket_path;
  if (path.empty()) {
    auto found = DefaultSocketPath();
    if (!found) return base::Unexpected(found.error());
    path = std::move(*found);
  }
  auto conn = DialAgent(path, base::Deadline::In(options.timeout));
  if (!conn) return base::Unexpected(conn.error());
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<AgentClient>(new AgentClient(std::move(*conn), options));
}

// Members are initialised in the order the class declares them: conn_ has to precede framed_,
// which is built on *conn_, and framed_ has to precede channel_.
AgentClient::AgentClient(std::unique_ptr<AgentConnection> conn, const ClientOptions& options)
    : conn_(std::move(conn)),
      timeout_(options.timeout),
      lookUpTimeout_(options.look_up_timeout),
      framed_(*conn_, ipc::kDelimiter),
      channel_(framed_) {}

// The longer time wins: with timeout_ at 15 s and no argument the deadline is 15 s away, with
// timeout_ at 300 ms and a minimum of 5 s it is 5 s away. It is one absolute point, shared by all
// reads and writes of the request.
base::Deadline AgentClient::Arm(std::chrono::milliseconds at_least) {
  const base::Deadline deadline = base::Deadline::In(std::max(timeout_, at_least));
  conn_->SetDeadline(deadline);
  return deadline;
}

base::Result<void> AgentClient::Expect(Stream state) const {
  if (stream_ == state) return {};
  return base::Unexpected(
      base::Errorf("{} (connection {})", ErrProtocol(),
                   stream_ == Stream::kAwaitingProof ? "awaits the password proof" : "out of step"));
}

base::Result<UserParameters> AgentClient::LookUp(std::string_view username) {
  if (auto ready = Expect(Stream::kInStep); !ready) return base::Unexpected(ready.error());
  Arm(lookUpTimeout_);
  auto user = RequestUser(channel_, username);
  // After a successful step 1 the agent reads the next frame as step 2.
  stream_ = user ? Stream::kAwaitingProof : InStep(user.error()) ? Stream::kInStep : Stream::kOutOfStep;
  return user;
}

base::Result<UserParameters> AgentClient::SignIn(std::string_view username, std::string_view password,
                                                 std::string_view code) {
  auto user = LookUp(username);
  if (!user) return user;
  if (auto proved = CompleteSignIn(*user, password, code); !proved) return base::Unexpected(proved.error());
  return user;
}

base::Result<void> AgentClient::CompleteSignIn(const UserParameters& user, std::string_view password,
                                               std::string_view code) {
  if (auto awaiting = Expect(Stream::kAwaitingProof); !awaiting) return base::Unexpected(awaiting.error());
  if (user.code_required && code.empty()) {
    stream_ = Stream::kOutOfStep;  // the agent waits for a proof that will not come
    return base::Unexpected(ErrCodeRequired());
  }
  const base::Deadline deadline = Arm();
  auto key = ProvePassword(channel_, user, password, deadline, code);
  // A refused proof ends the handshake as cleanly as an accepted one, so another LookUp may
  // follow. The state has to be settled from the original error: the rewrite below turns a
  // time-out into ErrAgentFailure, which InStep would accept.
  stream_ = key || InStep(key.error()) ? Stream::kInStep : Stream::kOutOfStep;
  if (!key && key.error().Is(ErrAgentTimeout())) {
    // The agent answered the look-up: it is there, and a proof it does not judge in time is
    // its failure, not its absence.
    return base::Unexpected(base::Errorf("{} (no answer to the proof: {})", ErrAgentFailure(), key.error().message()));
  }
  if (!key) return base::Unexpected(key.error());
  auto encryption = ipc::NewEncryptedChannel(*key);
  if (!encryption) return base::Unexpected(encryption.error());
  // Added only after the proof, because the key is the outcome of that exchange; later records
  // pass through this pipe.
  channel_.AddPipe(std::move(*encryption));
  signed_in_ = true;
  return {};
}

base::Result<ipc::Json> AgentClient::Call(std::string_view action, const ipc::Json& data) {
  if (auto ready = Expect(Stream::kInStep); !ready) return base::Unexpected(ready.error());
  Arm();
  ipc::Json request{{"action", action}};
  // A null value leaves the key out altogether, so the nullptr from Ready sends a request with
  // just its action.
  if (!data.is_null()) request["data"] = data;
  auto written = WriteRecord(channel_, request);
  if (!written) {
    // Part of the record may already be on the wire, so a failed write is out of step whatever its
    // error.
    stream_ = Stream::kOutOfStep;
    return base::Unexpected(written.error());
  }
  auto answer = ReadAnswer(channel_, kActionErrorKey);
  if (!answer) {
    if (!InStep(answer.error())) stream_ = Stream::kOutOfStep;
    return base::Unexpected(answer.error());
  }
  // An answer without data becomes null. Callers that need no result ignore it; Ready and
  // GetRandomKey reject it with ErrProtocol.
  const ipc::Json* result = answer->Find("data");
  return result == nullptr ? ipc::Json() : *result;
}

base::Result<bool> AgentClient::Ready(std::string_view action) {
  auto data = Call(action, nullptr);
  if (!data) return base::Unexpected(data.error());
  if (!data->is_object())
    return base::Unexpected(base::Errorf("{} ({}: result is not an object)", ErrProtocol(), action));
  // Dumping and parsing again gives JsonRecord's typed access, which also finds a key written in
  // another case, such as "READY".
  auto record = ipc::JsonRecord::Parse(data->dump());
  auto ready = record ? record->Bool("ready") : base::Result<bool>(base::Unexpected(record.error()));
  if (!ready) return base::Unexpected(base::Errorf("{} ({}: {})", ErrProtocol(), action, ready.error()));
  return *ready;
}

base::Result<bool> AgentClient::CheckMasterKey() { return Ready("check_master_key"); }
base::Result<bool> AgentClient::CheckWebsocketConnected() { return Ready("check_websocket_connected"); }

base::Result<void> AgentClient::SetConnected(bool connected) {
  auto data = Call("set_connected", ipc::Json{{"connected", connected}});
  if (!data) return base::Unexpected(data.error());
  return {};
}

base::Result<Secret> AgentClient::GetRandomKey(std::string_view username) {
  auto data = Call("get_random_key", ipc::Json{{"username", username}});
  if (!data) return base::Unexpected(data.error());
  // A result that is no object becomes an error of the same Result type, so that it, a failed
  // parse and an unreadable key all leave through the one ErrProtocol return below.
  auto record = data->is_object()
                    ? ipc::JsonRecord::Parse(data->dump())
                    : base::Result<ipc::JsonRecord>(base::Unexpected(base::Error("result is not an object")));
  auto key = record ? record->Bytes("key") : base::Result<std::string>(base::Unexpected(record.error()));
  if (!key) return base::Unexpected(base::Errorf("{} (get_random_key: {})", ErrProtocol(), key.error()));
  if (key->empty()) return base::Unexpected(base::Errorf("{} (get_random_key: empty key)", ErrProtocol()));
  return Secret(std::move(*key));
}

base::Result<void> AgentClient::CheckLogin(std::uint64_t process_id) {
  auto data = Call("check_login", ipc::Json{{"process_id", process_id}});
  if (!data) return base::Unexpected(data.error());
  return {};
}

base::Result<void> AgentClient::AddActivity(const Activity& activity) {
  auto data = Call("add_activity", ipc::Json{{"level", activity.level},
                                             {"log_time", activity.log_time_ms},
                                             {"actor", activity.actor},
                                             {"event", activity.event},
                                             {"display_args", activity.display_args}});
  if (!data) return base::Unexpected(data.error());
  return {};
}

}  // namespace z7::signin
