/*
 * Sets the kernel's dead-peer timers on a TCP socket and, independently, turns a host name into
 * numeric address texts through a blocking resolver call.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "lib/websocket/tcp_socket.h"

namespace z7::websocket {

void KeepTcpAlive(std::uintptr_t native_socket) {
  const int fd = static_cast<int>(native_socket);
  // A silent peer on an idle connection is given up after about 45 + 3 * 15 = 90 seconds.
  const int on = 1, idle = 45, interval = 15, probes = 3;
  // Covers sent data still awaiting acknowledgement, when keep-alive probes do not run, with the
  // same 90 seconds.
  const unsigned int unacknowledged_ms = 90000;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms, sizeof unacknowledged_ms);
}

base::Result<std::vector<std::string>> SystemNameLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, each address could come back once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Unexpected(base::Error(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  }
  std::vector<std::string> addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    char text[NI_MAXHOST];
    // Numeric form needs no reverse lookup; an address that fails to convert is skipped, so a
    // successful result can be empty.
    if (::getnameinfo(at->ai_addr, at->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace z7::websocket
