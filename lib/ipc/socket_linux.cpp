// Linux form of the sign-in socket: a Unix stream socket; accept waits in poll beside an
// eventfd so that Close can wake it without closing a descriptor another thread is using. One
// thread per listener waits in epoll for the hang-up of every connection it accepted.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/ipc/socket.h"
#include "lib/ipc/socket_address_linux.h"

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

// Connects a new socket to `path`; the errno of a failed connect is kept in the error.
base::Result<int> ConnectTo(const std::string& path) {
  auto address = UnixSocketAddress(path);
  if (!address) return base::Unexpected(address.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Unexpected(base::Error::FromErrno(errno, "socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Unexpected(base::Error::FromErrno(err, "connect " + path));
  }
  return fd;
}

class SocketConnection : public Connection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}

  int fd() const { return fd_.get(); }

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

// Fires the hang-up signal of each registered socket once its peer hangs up: one thread
// waits in epoll for EPOLLRDHUP (and the hang-up and error that epoll always reports) of all of
// them. A socket is watched from its registration until it is withdrawn or has hung up.
class HangUpWatch {
 public:
  static base::Result<std::shared_ptr<HangUpWatch>> Start() {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return base::Unexpected(base::Error::FromErrno(errno, "epoll_create1"));
    Descriptor owned_epoll(epoll);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return base::Unexpected(base::Error::FromErrno(errno, "eventfd"));
    Descriptor owned_wake(wake);
    epoll_event event{.events = EPOLLIN, .data = {.u64 = kWakeKey}};
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) != 0) {
      return base::Unexpected(base::Error::FromErrno(errno, "epoll_ctl"));
    }
    auto watch = std::shared_ptr<HangUpWatch>(new HangUpWatch(owned_epoll.Release(), owned_wake.Release()));
    try {
      watch->thread_ = std::thread(&HangUpWatch::Run, watch.get());
    } catch (const std::system_error& e) {
      return base::Unexpected(base::Errorf("start hang-up watch ({})", e.what()));
    }
    return watch;
  }
  ~HangUpWatch() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
    thread_.join();
  }

  // Watches `fd` until Withdraw: `hung_up` fires when its peer hangs up. Returns the
  // registration to withdraw; when the socket cannot be watched, its signal never fires.
  std::uint64_t Watch(int fd, base::Signal* hung_up) {
    std::lock_guard guard(mu_);
    const std::uint64_t key = ++lastKey_;
    epoll_event event{.events = EPOLLRDHUP, .data = {.u64 = key}};
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0) watched_[key] = {fd, hung_up};
    return key;
  }
  // Before the socket is closed: its number may be reused at once.
  void Withdraw(std::uint64_t key) {
    std::lock_guard guard(mu_);
    Forget(key);
  }

 private:
  static constexpr std::uint64_t kWakeKey = 0;
  struct Watched {
    int fd;
    base::Signal* hung_up;
  };
  HangUpWatch(int epoll, int wake) : epoll_(epoll), wake_(wake) {}

  void Forget(std::uint64_t key) {
    const auto found = watched_.find(key);
    if (found == watched_.end()) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second.fd, nullptr);
    watched_.erase(found);
  }

  void Run() {
    epoll_event events[32];
    while (true) {
      const int n = ::epoll_wait(epoll_.get(), events, 32, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      std::lock_guard guard(mu_);
      for (int i = 0; i < n; ++i) {
        const std::uint64_t key = events[i].data.u64;
        if (key == kWakeKey) return;
        // Keys are never reused: an event of a socket withdrawn meanwhile finds nothing.
        const auto found = watched_.find(key);
        if (found == watched_.end()) continue;
        found->second.hung_up->Fire();
        Forget(key);
      }
    }
  }

  Descriptor epoll_;
  Descriptor wake_;
  std::mutex mu_;
  std::uint64_t lastKey_ = kWakeKey;
  std::map<std::uint64_t, Watched> watched_;
  std::thread thread_;
};

// A connection the listener accepted: reads wait in poll against their deadline, and the
// listener's watch tells when the peer hangs up.
class AcceptedSocketConnection : public AcceptedConnection {
 public:
  AcceptedSocketConnection(int fd, std::shared_ptr<HangUpWatch> watch) : conn_(fd), watch_(std::move(watch)) {
    watchKey_ = watch_->Watch(fd, &hungUp_);
  }
  ~AcceptedSocketConnection() override { watch_->Withdraw(watchKey_); }

  base::Result<size_t> Read(std::span<char> buffer) override {
    if (deadlinePassed_) return base::Unexpected(ErrReadDeadline());
    if (!deadline_.is_never()) {
      while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_.Remaining()).count();
        pollfd readable{conn_.fd(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (ready > 0) break;
        if (ready == 0) {
          deadlinePassed_ = true;
          return base::Unexpected(ErrReadDeadline());
        }
        if (errno != EINTR) return base::Unexpected(base::Error::FromErrno(errno, "poll socket"));
      }
    }
    return conn_.Read(buffer);
  }
  base::Result<void> Write(std::string_view bytes) override { return conn_.Write(bytes); }
  void ShutdownRead() override { conn_.ShutdownRead(); }
  std::optional<std::uint32_t> PeerUserId() const override { return conn_.PeerUserId(); }
  void SetReadDeadline(base::Deadline deadline) override { deadline_ = deadline; }
  const base::Signal& HungUp() const override { return hungUp_; }

 private:
  SocketConnection conn_;
  std::shared_ptr<HangUpWatch> watch_;
  std::uint64_t watchKey_ = 0;
  base::Signal hungUp_;
  base::Deadline deadline_ = base::Deadline::Never();
  bool deadlinePassed_ = false;
};

class SocketListener : public Listener {
 public:
  SocketListener(int fd, int wake, std::string path, struct stat identity, std::shared_ptr<HangUpWatch> watch)
      : fd_(fd), wake_(wake), path_(std::move(path)), identity_(identity), watch_(std::move(watch)) {}

  base::Result<std::unique_ptr<AcceptedConnection>> Accept() override {
    while (true) {
      if (closed_.load()) return base::Unexpected(ErrListenerClosed());
      pollfd fds[] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(base::Error::FromErrno(errno, "poll " + path_));
      }
      if (closed_.load() || fds[1].revents != 0) return base::Unexpected(ErrListenerClosed());
      const int conn = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) return std::make_unique<AcceptedSocketConnection>(conn, watch_);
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
  struct stat identity_;
  std::shared_ptr<HangUpWatch> watch_;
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

base::Result<std::unique_ptr<Listener>> Listen(const std::string& path, SocketAccess access) {
  const mode_t mode = access == SocketAccess::kEveryUser ? 0666 : 0600;
  auto address = UnixSocketAddress(path);
  if (!address) return base::Unexpected(address.error());
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return base::Unexpected(base::Errorf("create folder of {} ({})", path, ec.message()));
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
  if (::chmod(path.c_str(), mode) != 0 || ::stat(path.c_str(), &identity) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return base::Unexpected(base::Error::FromErrno(err, "chmod " + path));
  }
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
  Descriptor owned_wake(wake);
  auto watch = HangUpWatch::Start();
  if (!watch) {
    ::unlink(path.c_str());
    return base::Unexpected(watch.error());
  }
  return std::make_unique<SocketListener>(fd.Release(), owned_wake.Release(), path, identity, std::move(*watch));
}

base::Result<std::unique_ptr<Connection>> Dial(const std::string& path) {
  auto fd = ConnectTo(path);
  if (!fd) return base::Unexpected(fd.error());
  return std::make_unique<SocketConnection>(*fd);
}

base::Result<sockaddr_un> UnixSocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    return base::Unexpected(base::Errorf("socket path too long ({} bytes, at most {}): {}", path.size(),
                                         sizeof(address.sun_path) - 1, path));
  }
  path.copy(address.sun_path, path.size());
  return address;
}

}  // namespace z7::ipc
