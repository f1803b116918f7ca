// A WebSocket connection over TLS that one thread may read, another write and a third close
// at the same time. All stream work runs on one private I/O thread; the public calls post
// their operation there and block until it completes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/websocket/connection_interface.h"

namespace z7::websocket {

// Looks up the addresses of a host name, as numeric texts ("192.0.2.7", "2001:db8::7").
using NameLookup = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

// The system's resolver (getaddrinfo).
base::Result<std::vector<std::string>> SystemNameLookup(const std::string& host);

// The bound of a whole dial, and the pace of an open connection's pings.
inline constexpr std::chrono::seconds kHandshakeTimeout{45};
inline constexpr std::chrono::seconds kDefaultPingInterval{30};

struct DialTarget {
  std::string host;  // server name, checked against the certificate
  std::string port;
  std::string path;                                      // request target of the upgrade
  std::map<std::string, std::string> headers;            // added to the upgrade request
  std::chrono::milliseconds timeout{kHandshakeTimeout};  // name resolution, connect, proxy, TLS, upgrade
  // Once open, a WebSocket ping this often (none when zero); the connection is closed as dead
  // once two pings in a row went unanswered, within three intervals of the peer's last word.
  std::chrono::milliseconds pingInterval{kDefaultPingInterval};
  // Runs on a thread of its own: a lookup that outlasts the timeout is left to finish alone.
  NameLookup lookup = SystemNameLookup;
};

// Opens the connection, through the environment's HTTPS proxy when one applies. The server
// certificate is verified against the default trust store and the host name. The socket keeps
// TCP keep-alive on, a second net beneath the pings. A server that refuses the upgrade with 503
// or 429 and a Retry-After fails the dial with that wait as its error's detail (PeerAskedToWait).
base::Result<std::shared_ptr<ConnectionInterface>> DialTls(const DialTarget& target);

}  // namespace z7::websocket
