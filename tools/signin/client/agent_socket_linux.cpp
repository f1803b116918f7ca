// Linux form of the client's socket: a non-blocking Unix stream socket, with poll bounding
// every wait by the deadline.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "lib/ipc/server.h"
#include "lib/ipc/socket_address_linux.h"
#include "lib/utils/system_root.h"
#include "tools/signin/client/agent_socket.h"
#include "tools/signin/client/errors.h"

namespace z7::signin {
namespace {

// Milliseconds poll may wait before the deadline, rounded up so that poll never spins.
int PollTimeout(const base::Deadline& deadline) {
  if (deadline.is_never()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.Remaining()).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until the socket is ready for `events`; ErrAgentTimeout when the deadline passes.
base::Result<void> WaitReady(int fd, short events, const base::Deadline& deadline, std::string_view what) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, PollTimeout(deadline));
    if (n > 0) return {};
    if (n == 0) return base::Unexpected(base::Errorf("{} ({})", ErrAgentTimeout(), what));
    if (errno != EINTR)
      return base::Unexpected(base::Error::FromErrno(errno, std::string("poll for ") + std::string(what)));
  }
}

class SocketAgentConnection : public AgentConnection {
 public:
  SocketAgentConnection(int fd, base::Deadline deadline) : fd_(fd), deadline_(deadline) {}
  ~SocketAgentConnection() override { ::close(fd_); }
  SocketAgentConnection(const SocketAgentConnection&) = delete;
  SocketAgentConnection& operator=(const SocketAgentConnection&) = delete;

  void SetDeadline(base::Deadline deadline) override { deadline_ = deadline; }

  base::Result<size_t> Read(std::span<char> buffer) override {
    while (true) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return base::Unexpected(base::Error::FromErrno(errno, "read from agent"));
      }
      if (auto ready = WaitReady(fd_, POLLIN, deadline_, "reading"); !ready) return base::Unexpected(ready.error());
    }
  }

  base::Result<void> Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL: an agent that went away is an error here, not a SIGPIPE for the
      // program that loaded us.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET)
        return base::Unexpected(base::Errorf("{} (writing)", ErrAgentClosed()));
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return base::Unexpected(base::Error::FromErrno(errno, "write to agent"));
      }
      if (auto ready = WaitReady(fd_, POLLOUT, deadline_, "writing"); !ready) return base::Unexpected(ready.error());
    }
    return {};
  }

  void ShutdownRead() override { ::shutdown(fd_, SHUT_RD); }

 private:
  int fd_;
  base::Deadline deadline_;
};

}  // namespace

base::Result<std::string> DefaultSocketPath() {
  const char* value = ::secure_getenv(utils::kSystemRootVariable);
  std::string root = (value == nullptr || *value == '\0') ? "/" : value;
  if (root.front() != '/') {
    return base::Unexpected(base::Errorf("{} must be an absolute path, not '{}'", utils::kSystemRootVariable, root));
  }
  if (root.back() != '/') root.push_back('/');
  return root + std::string(::geteuid() == 0 ? ipc::kPipeName : ipc::kUserPipeName);
}

base::Result<std::unique_ptr<AgentConnection>> DialAgent(const std::string& path, base::Deadline deadline) {
  auto socket_address = ipc::UnixSocketAddress(path);
  if (!socket_address) return base::Unexpected(socket_address.error());
  const sockaddr_un& address = *socket_address;

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Unexpected(base::Error::FromErrno(errno, "socket"));
  auto conn = std::make_unique<SocketAgentConnection>(fd, deadline);
  // A Unix socket's connect waits while the listener's backlog is full, for at most the
  // send time-out; a non-blocking connect would fail at once instead of waiting for room.
  if (!deadline.is_never()) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline.Remaining()).count();
    timeval limit{static_cast<time_t>(left / 1'000'000), static_cast<suseconds_t>(left % 1'000'000)};
    if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1;  // zero would mean no limit
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) {
      return base::Unexpected(base::Error::FromErrno(errno, "set connect time-out"));
    }
  }
  int connected;
  do {
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    const int err = errno;
    if (err == EAGAIN || err == EINPROGRESS)
      return base::Unexpected(base::Errorf("{} (connecting)", ErrAgentTimeout()));
    if (err == ENOENT || err == ECONNREFUSED || err == EACCES || err == ENOTDIR || err == EPERM) {
      return base::Unexpected(
          base::Errorf("{} at {} ({})", ErrAgentUnavailable(), path, base::Error::FromErrno(err, "connect")));
    }
    return base::Unexpected(base::Error::FromErrno(err, "connect " + path));
  }
  // From here on every wait is a poll against the deadline.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Unexpected(base::Error::FromErrno(errno, "make agent socket non-blocking"));
  }
  return conn;
}

}  // namespace z7::signin
