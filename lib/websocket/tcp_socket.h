// What the TLS connection asks of the platform's sockets: the keep-alive beneath its pings and
// the system's name look-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace z7::websocket {

// The system's own watch of a connected TCP socket (its native handle), beneath the pings:
// probes after 45 s of silence, three of them 15 s apart, and written data that goes
// unacknowledged for 90 s ends the connection too. Options the system lacks are left unset.
void KeepTcpAlive(std::uintptr_t native_socket);

// The addresses of `host` as the system's resolver gives them, in numeric form.
base::Result<std::vector<std::string>> SystemNameLookup(const std::string& host);

}  // namespace z7::websocket
