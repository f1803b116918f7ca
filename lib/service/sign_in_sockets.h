// The sockets the pipe thread serves.
#pragma once

#include <optional>
#include <string>

#include "lib/utils/system_root.h"

namespace z7::service {

// Where the agent takes sign-ins on this platform: on Linux the socket files under the system
// root, the service's (kPipeName) and the one for every user (kUserPipeName); on Windows the
// named pipe \\.\pipe\velmz7ia-service, and no pipe for every user.
struct SignInSockets {
  std::string service;
  std::optional<std::string> every_user;
};
SignInSockets SignInSocketsOf(const utils::SystemRoot& root);

}  // namespace z7::service
