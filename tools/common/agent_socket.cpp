/*
 * Asks a running agent questions over its Unix socket. AskAgent dials, sends one JSON request,
 * reads one frame and parses it as an object; AskAgentReady builds on it and checks the fields of
 * the answer. AgentAnswers merely dials and hangs up. Failures come back as error results that
 * name the step or the action.
 */
#include "tools/common/agent_socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include "lib/ipc/server.h"
#include "lib/ipc/string_ipc.h"
#include "lib/utils/system_root.h"

namespace z7::tools {
namespace {

using Clock = std::chrono::steady_clock;

// A client connection whose reads give up at a deadline, so that an agent that stops
// answering cannot hang a diagnostic.
class DeadlineConnection : public ipc::Connection {
 public:
  static base::Result<std::unique_ptr<DeadlineConnection>> Dial(const std::string& path, Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the zero-initialised address
    // supplies after the copy.
    if (path.size() >= sizeof(address.sun_path)) {
      return base::Unexpected(base::Error(fmt::format("socket path too long: {}", path)));
    }
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Unexpected(base::Error::FromErrno(errno, "socket"));
    // Takes ownership of the descriptor before connecting, so that a failed connect closes it on
    // return.
    auto connection = std::unique_ptr<DeadlineConnection>(new DeadlineConnection(fd, deadline));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      return base::Unexpected(base::Error::FromErrno(errno, "connect " + path));
    }
    return connection;
  }
  ~DeadlineConnection() override { ::close(fd_); }

  base::Result<size_t> Read(std::span<char> buffer) override {
    for (;;) {
      // Worked out afresh in each round, so interrupting signals do not extend the wait. Rounding
      // up keeps a remainder of 0.4 ms from becoming a zero time-out, which would give up early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      pollfd readable{fd_, POLLIN, 0};
      // A deadline already past is raised to 0, which still picks up data that has arrived; a
      // negative time-out would make poll wait for ever.
      const int ready = ::poll(&readable, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return base::Unexpected(base::Error::FromErrno(errno, "poll socket"));
      if (ready == 0) return base::Unexpected(base::Error("the agent did not answer in time"));
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      // A count of 0 is passed on as a success and means that the agent has closed its end.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Unexpected(base::Error::FromErrno(errno, "read from socket"));
    }
  }

  base::Result<void> Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // could end the program. One send may take just part of the bytes, hence the loop.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Unexpected(base::Error::FromErrno(errno, "write to socket"));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  void ShutdownRead() override { ::shutdown(fd_, SHUT_RD); }

 private:
  DeadlineConnection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  int fd_;
  Clock::time_point deadline_;
};

}  // namespace

std::string AgentSocketPath(const utils::SystemRoot& root) { return root.Path(ipc::kPipeName); }

bool AgentAnswers(const std::string& socket_path) {
  // The deadline may be now because nothing is read; the temporary connection is closed again at
  // once.
  return DeadlineConnection::Dial(socket_path, Clock::now()).has_value();
}

base::Result<nlohmann::json> AskAgent(const std::string& socket_path, std::string_view action,
                                      std::chrono::milliseconds timeout) {
  // One deadline covers the whole answer, however many reads it takes. The connection is declared
  // before the channel that uses it, and so outlives it.
  auto connection = DeadlineConnection::Dial(socket_path, Clock::now() + timeout);
  if (!connection) return base::Unexpected(connection.error());
  ipc::StringIpc channel(**connection, ipc::kDelimiter);
  const nlohmann::json request{{"action", action}, {"data", nlohmann::json::object()}};
  if (auto sent = channel.Write(request.dump()); !sent) {
    return base::Unexpected(base::Errorf("send '{}' to the agent ({})", action, sent.error()));
  }
  auto frame = channel.Read();
  if (!frame) return base::Unexpected(base::Errorf("read the answer to '{}' ({})", action, frame.error()));
  if (!*frame) return base::Unexpected(base::Error(fmt::format("the agent closed the connection on '{}'", action)));
  try {
    auto response = nlohmann::json::parse(**frame);
    // Caught just below, so an answer such as `[]` is reported in the same way as text that is not
    // JSON.
    if (!response.is_object()) throw std::invalid_argument("not a JSON object");
    return response;
  } catch (const std::exception& e) {
    return base::Unexpected(base::Error(fmt::format("unreadable answer to '{}': {}", action, e.what())));
  }
}

// False means that the agent answered and is not ready; a refusal, a malformed answer or no answer
// is an error.
base::Result<bool> AskAgentReady(const std::string& socket_path, std::string_view action,
                                 std::chrono::milliseconds timeout) {
  auto response = AskAgent(socket_path, action, timeout);
  if (!response) return base::Unexpected(response.error());
  const auto success = response->find("success");
  const auto data = response->find("data");
  // The types are checked before any value is taken, because get<bool>() throws on a value of
  // another type.
  if (success == response->end() || !success->is_boolean() || data == response->end() || !data->is_object()) {
    return base::Unexpected(base::Error(fmt::format("unreadable answer to '{}': {}", action, response->dump())));
  }
  if (!success->get<bool>()) {
    const auto reason = data->value("reason", std::string("no reason given"));
    return base::Unexpected(base::Error(fmt::format("the agent refused '{}': {}", action, reason)));
  }
  const auto ready = data->find("ready");
  if (ready == data->end() || !ready->is_boolean()) {
    return base::Unexpected(
        base::Error(fmt::format("answer to '{}' has no 'ready' flag: {}", action, response->dump())));
  }
  return ready->get<bool>();
}

}  // namespace z7::tools
