/*
 * Accepts loopback connections on one thread and gives each client a thread of its own, which
 * reads the CONNECT header, dials the target and copies bytes until an end closes. The threads
 * block in poll and are controlled through pipes: one shared pipe stops all relays, and one pipe
 * per tunnel silences it. The bytes in these pipes are never read, so a signal once given stays
 * visible. A mutex guards the lists that the acceptor, the tunnels and the test's calls share.
 */
#include "test/support/connect_proxy.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace z7::testing {

namespace {

constexpr std::size_t kMaxHeader = 8192;

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE could end the test program.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The request header, read byte by byte so that nothing after it is consumed.
std::string ReadHeader(int fd) {
  std::string header;
  char c;
  while (header.size() < kMaxHeader && !header.ends_with("\r\n\r\n")) {
    // A peer that closes before the blank line yields an empty header. One that reaches 8192 bytes
    // without it is returned as it stands.
    if (::recv(fd, &c, 1, 0) != 1) return {};
    header += c;
  }
  return header;
}

int ConnectTo(const std::string& authority) {
  // "localhost:4433" splits into host "localhost" and port "4433"; without a colon there is no
  // target.
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return -1;
  const std::string host = authority.substr(0, colon);
  const std::string port = authority.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // A name can resolve to several addresses, such as IPv6 and IPv4 for localhost. They are tried
  // in turn until one connects, and a failed socket is closed and reset to -1 so the loop goes on.
  for (const addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd >= 0 && ::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

}  // namespace

struct ConnectProxy::Impl {
  int listener = -1;
  int stop_pipe[2] = {-1, -1};
  std::uint16_t port = 0;
  std::thread acceptor;
  mutable std::mutex mu;
  std::vector<std::string> requests;
  std::vector<std::thread> tunnels;
  // Of each tunnel, the pipe that silences it: written to once, by SilenceOpenTunnels.
  std::vector<std::array<int, 2>> silencers;

  // A new silencing pipe; its read end, or -1.
  int NewSilencer() {
    std::array<int, 2> ends{-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) return -1;
    std::lock_guard lock(mu);
    // The pipe stays listed after its tunnel ends and is closed only by the destructor, so
    // SilenceOpenTunnels can write to it without meeting a closed read end.
    silencers.push_back(ends);
    return ends[0];
  }

  void Accept() {
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;  // the listener was shut down
      std::lock_guard lock(mu);
      tunnels.emplace_back([this, client] { Serve(client); });
    }
  }

  void Serve(int client) {
    const std::string header = ReadHeader(client);
    const std::string line = header.substr(0, header.find("\r\n"));
    {
      std::lock_guard lock(mu);
      requests.push_back(line);
    }
    int upstream = -1;
    if (line.starts_with("CONNECT ")) {
      // For "CONNECT localhost:4433 HTTP/1.1" the target starts at 8 and the next space is at 22,
      // which leaves the 14 characters "localhost:4433".
      const std::size_t end = line.find(' ', 8);
      upstream = ConnectTo(line.substr(8, end == std::string::npos ? std::string::npos : end - 8));
    }
    const std::string reply = upstream >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                            : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    // The reply goes out before any relayed byte, as the client starts its TLS only after the 200.
    // Without an upstream it gets the 502 and the connection closes.
    if (SendAll(client, reply.data(), reply.size()) && upstream >= 0) Relay(client, upstream, NewSilencer());
    if (upstream >= 0) ::close(upstream);
    ::close(client);
  }

  // Copies bytes both ways until either side closes or the proxy stops; once silenced, only
  // holds both ends open until the proxy stops.
  void Relay(int a, int b, int silencer) {
    char buffer[16384];
    for (;;) {
      // Entries 0 and 1 are the two ends, 2 is the stop and 3 the silencer. poll skips a negative
      // descriptor, so a silencer of -1 just leaves the tunnel relaying.
      pollfd fds[4] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}, {silencer, POLLIN, 0}};
      if (::poll(fds, 4, -1) < 0 || fds[2].revents != 0) return;
      if (fds[3].revents != 0) {
        // Only the stop pipe is watched from here on: neither end is read or closed, so neither
        // learns that the other has gone.
        pollfd stop{stop_pipe[0], POLLIN, 0};
        (void)::poll(&stop, 1, -1);
        return;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        // 1 - i is the opposite end. Returning on a close or error lets Serve close both sockets.
        if (n <= 0 || !SendAll(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) return;
      }
    }
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  if (::pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe for the proxy");
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at 0, so the system picks a free one; getsockname then tells which.
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 8) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen for the proxy");
  }
  impl_->port = ntohs(address.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->Accept(); });
}

ConnectProxy::~ConnectProxy() {
  ::shutdown(impl_->listener, SHUT_RDWR);  // wakes the accept
  // Joined first, because the acceptor adds to the tunnel list that is walked next.
  impl_->acceptor.join();
  (void)!::write(impl_->stop_pipe[1], "x", 1);  // ends every relay
  // Done without the mutex: a tunnel thread may still need it to finish, and holding it here would
  // deadlock.
  for (std::thread& tunnel : impl_->tunnels) tunnel.join();
  ::close(impl_->listener);
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
  for (const auto& ends : impl_->silencers) {
    ::close(ends[0]);
    ::close(ends[1]);
  }
}

void ConnectProxy::SilenceOpenTunnels() {
  std::lock_guard lock(impl_->mu);
  for (const auto& ends : impl_->silencers) (void)!::write(ends[1], "x", 1);
}

std::string ConnectProxy::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace z7::testing
