// Windows sets the keep-alive's idle time and interval in one control (SIO_KEEPALIVE_VALS); it
// sends ten probes where Linux is told three, and TCP_MAXRT bounds how long written data may
// go unacknowledged.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h, which it needs
#include <mstcpip.h>

#include "lib/base/win32.h"
#include "lib/websocket/tcp_socket.h"

namespace z7::websocket {
namespace {

// TCP_MAXRT of ws2ipdef.h, which mingw's headers leave out: seconds of retransmission.
constexpr int kTcpMaxRetransmissionTime = 5;

// Winsock for the name look-up, which may run before any Asio context has started it.
bool WinsockStarted() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

void KeepTcpAlive(std::uintptr_t native_socket) {
  const auto socket = static_cast<SOCKET>(native_socket);
  tcp_keepalive values{.onoff = 1, .keepalivetime = 45'000, .keepaliveinterval = 15'000};
  DWORD returned = 0;
  ::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
  const DWORD unacknowledged_s = 90;
  ::setsockopt(socket, IPPROTO_TCP, kTcpMaxRetransmissionTime, reinterpret_cast<const char*>(&unacknowledged_s),
               sizeof unacknowledged_s);
}

base::Result<std::vector<std::string>> SystemNameLookup(const std::string& host) {
  if (!WinsockStarted()) return base::Unexpected(base::Error("WSAStartup failed"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Unexpected(base::WindowsError(static_cast<unsigned long>(rc), "getaddrinfo " + host));
  }
  std::vector<std::string> addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(at->ai_addr, static_cast<socklen_t>(at->ai_addrlen), text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) == 0) {
      addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace z7::websocket
