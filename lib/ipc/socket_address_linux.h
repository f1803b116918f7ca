// The address of a Unix stream socket at a path, for the listener and for every client.
#pragma once

#include <sys/un.h>

#include <string>

#include "lib/base/error.h"

namespace z7::ipc {

// Fails, naming the path and the limit, when the path does not fit sun_path.
base::Result<sockaddr_un> UnixSocketAddress(const std::string& path);

}  // namespace z7::ipc
