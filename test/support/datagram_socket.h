// A datagram socket bound at a path, as systemd's notify and journal sockets are.
#pragma once

#include <string>

namespace z7::testing {

// The socket's descriptor; its reads give up after 10 s. -1 when it cannot be bound.
int BindDatagramSocket(const std::string& path);

}  // namespace z7::testing
