// Linux form of the sign-in socket: a Unix stream socket; accept waits in poll beside an
// eventfd so that Close can wake it without closing a descriptor another thread is using.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

#include "lib/ipc/socket.h"

namespace z7::ipc {
namespace {

// Owns one file descriptor and closes it on destruction; -1 means it holds none. Copying is
// deleted because two owners would close the same number twice, and by the second close the kernel
// may have given that number to another file.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over to the caller and leaves -1 behind, so the destructor then closes
  // nothing.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

base::Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte must stay free for the terminating zero. With the 108-byte sun_path of Linux, a path
  // of 107 bytes passes and one of 108 is refused. The copy below writes no terminator; the
  // zero-initialised struct supplies it.
  if (path.size() >= sizeof(address.sun_path)) {
    return base::Unexpected(base::Errorf("socket path too long ({} bytes, at most {}): {}", path.size(),
                                         sizeof(address.sun_path) - 1, path));
  }
  path.copy(address.sun_path, path.size());
  return address;
}

// Connects a new socket to `path`; the errno of a failed connect is kept in the error.
base::Result<int> ConnectTo(const std::string& path) {
  // On success the caller owns the raw descriptor and has to close it or wrap it. The socket is a
  // blocking one, so reads on a dialled connection wait for data.
  auto address = SocketAddress(path);
  if (!address) return base::Unexpected(address.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Unexpected(base::Error::FromErrno(errno, "socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    // Saved before close, which may itself overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::Unexpected(base::Error::FromErrno(err, "connect " + path));
  }
  return fd;
}

class SocketConnection : public Connection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}

  base::Result<size_t> Read(std::span<char> buffer) override {
    // A signal that arrives before any data makes read fail with EINTR, which says nothing about
    // the connection, so the call is repeated. A result of 0 passes through as end of input.
    while (true) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Unexpected(base::Error::FromErrno(errno, "read from socket"));
    }
  }

  base::Result<void> Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE for the process.
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(base::Error::FromErrno(errno, "write to socket"));
      }
      // send may take only part of the bytes: if 4 of 10 go out, the next round sends the
      // remaining 6.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  void ShutdownRead() override { ::shutdown(fd_.get(), SHUT_RD); }

  // The credentials the peer had when it connected, as the kernel recorded them.
  std::optional<std::uint32_t> PeerUserId() const override {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof(credentials)) {
      return std::nullopt;
    }
    return credentials.uid;
  }

 private:
  Descriptor fd_;
};

class SocketListener : public Listener {
 public:
  SocketListener(int fd, int wake, std::string path, struct stat identity)
      : fd_(fd), wake_(wake), path_(std::move(path)), identity_(identity) {}

  base::Result<std::unique_ptr<Connection>> Accept() override {
    while (true) {
      if (closed_.load()) return base::Unexpected(ErrListenerClosed());
      // The poll has no timeout, so only a connection, a signal or Close ends it. Close writes to
      // the eventfd and nothing reads it back, so it stays readable from then on and a later poll
      // could not block either.
      pollfd fds[] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(base::Error::FromErrno(errno, "poll " + path_));
      }
      // Close may have run while poll waited, so the flag is tested again. Closing wins over a
      // client that became ready at the same moment.
      if (closed_.load() || fds[1].revents != 0) return base::Unexpected(ErrListenerClosed());
      // The listening socket is non-blocking, so if the client has vanished since poll this
      // returns EAGAIN instead of hanging where the eventfd could not wake it. On Linux the
      // accepted socket does not inherit that mode, so its reads block.
      const int conn = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) return std::make_unique<SocketConnection>(conn);
      // The peer may have given up between poll and accept; that is no failure of ours.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return base::Unexpected(base::Error::FromErrno(errno, "accept " + path_));
    }
  }

  base::Result<void> Close() override {
    // The exchange lets exactly one caller do the work; later calls report success at once. The
    // flag is set before the eventfd is written, so a woken Accept finds it set. Both descriptors
    // stay open until the listener is destroyed.
    if (closed_.exchange(true)) return {};
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
    ::shutdown(fd_.get(), SHUT_RDWR);
    // Another instance may have replaced the file since; only our own socket goes.
    struct stat now {};
    // Device and inode together identify a file even when the path has been reused. A failing stat
    // counts as nothing to remove, and so does ENOENT from unlink, when the file went away between
    // the two calls.
    if (::stat(path_.c_str(), &now) == 0 && now.st_dev == identity_.st_dev && now.st_ino == identity_.st_ino &&
        ::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return base::Unexpected(base::Error::FromErrno(errno, "remove socket file " + path_));
    }
    return {};
  }

 private:
  Descriptor fd_;
  Descriptor wake_;
  std::string path_;
  // Device and inode of the socket file, taken by Listen right after bind, for Close to compare.
  struct stat identity_;
  std::atomic<bool> closed_{false};
};

// Makes room for a new socket file: refuses when a live instance answers on it, removes a
// stale one.
base::Result<void> ClaimPath(const std::string& path) {
  struct stat st {};
  // lstat does not follow symbolic links, so a link at this path is refused below as not being a
  // socket, whatever it points to.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Unexpected(base::Error::FromErrno(errno, "stat " + path));
  }
  if (!S_ISSOCK(st.st_mode)) return base::Unexpected(base::Errorf("{} exists and is not a socket", path));
  // A trial connection tells live from stale: it succeeds when someone listens, and is refused
  // when the file remains but no listening socket is behind it. Any other failure, such as missing
  // permission, proves neither, so the file is left alone and the error reported.
  auto probe = ConnectTo(path);
  if (probe) {
    ::close(*probe);
    return base::Unexpected(base::Errorf("another instance is listening on {}", path));
  }
  if (!probe.error().Is(std::errc::connection_refused)) {
    return base::Unexpected(base::Errorf("check socket file {} ({})", path, probe.error()));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Unexpected(base::Error::FromErrno(errno, "remove stale socket file " + path));
  }
  return {};
}

}  // namespace

const base::Error& ErrListenerClosed() {
  static const base::Error err("listener closed");
  return err;
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& path, SocketAccess access) {
  const mode_t mode = access == SocketAccess::kEveryUser ? 0666 : 0600;
  auto address = SocketAddress(path);
  if (!address) return base::Unexpected(address.error());
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return base::Unexpected(base::Errorf("create folder of {} ({})", path, ec.message()));
  // Has to come before bind, which fails with EADDRINUSE if the path exists at all, even as a
  // stale socket file.
  if (auto claimed = ClaimPath(path); !claimed) return base::Unexpected(claimed.error());

  const int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (raw < 0) return base::Unexpected(base::Error::FromErrno(errno, "socket"));
  Descriptor fd(raw);
  // The socket file takes its mode from the socket: set before bind, so no window opens.
  if (::fchmod(fd.get(), mode) != 0) return base::Unexpected(base::Error::FromErrno(errno, "fchmod socket " + path));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return base::Unexpected(base::Error::FromErrno(errno, "bind " + path));
  }
  struct stat identity {};
  // bind applies the process umask to the socket's mode, so 0666 under umask 022 would become 0644
  // and other users could not connect; chmod sets the full mode again. From here on the file
  // exists, so each failure below unlinks it before returning.
  if (::chmod(path.c_str(), mode) != 0 || ::stat(path.c_str(), &identity) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return base::Unexpected(base::Error::FromErrno(err, "chmod " + path));
  }
  // Until this call connection attempts are refused, so no client gets in before the mode is
  // final.
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return base::Unexpected(base::Error::FromErrno(err, "listen " + path));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return base::Unexpected(base::Error::FromErrno(err, "eventfd"));
  }
  // Release keeps the local Descriptor from closing the socket that the listener now owns.
  return std::make_unique<SocketListener>(fd.Release(), wake, path, identity);
}

base::Result<std::unique_ptr<Connection>> Dial(const std::string& path) {
  auto fd = ConnectTo(path);
  if (!fd) return base::Unexpected(fd.error());
  return std::make_unique<SocketConnection>(*fd);
}

}  // namespace z7::ipc
