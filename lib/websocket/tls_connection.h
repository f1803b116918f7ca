// A WebSocket connection over TLS that one thread may read, another write and a third close
// at the same time. All stream work runs on one private I/O thread; the public calls post
// their operation there and block until it completes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/websocket/connection_interface.h"

namespace z7::websocket {

struct DialTarget {
  std::string host;  // server name, checked against the certificate
  std::string port;
  std::string path;  // request target of the upgrade
  std::map<std::string, std::string> headers;  // added to the upgrade request
  std::chrono::milliseconds timeout{45000};  // name resolution, connect, proxy, TLS, upgrade
};

// Opens the connection, through the environment's HTTPS proxy when one applies. The server
// certificate is verified against the default trust store and the host name.
base::Result<std::shared_ptr<ConnectionInterface>> DialTls(const DialTarget& target);

}  // namespace z7::websocket
