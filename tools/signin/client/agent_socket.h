// The client's end of the agent's socket: where it lives under the system root, and a
// connection whose every read and write gives up at a deadline, so that an agent that
// stops answering cannot hold a sign-in (or the program that runs it) for ever.
#pragma once

#include <memory>
#include <string>

#include "lib/base/deadline.h"
#include "lib/base/error.h"
#include "lib/ipc/socket.h"

namespace z7::signin {

// The agent's socket under the system root named by VELMZ7IA_ROOT (default "/"): for a
// process running as root the root-only socket, for any other (a screen locker runs as its
// user) the socket open to every user, where the agent signs in only the caller's own
// account. The variable is read with secure_getenv: in a set-user-ID program (su, sudo) that
// loads the PAM module, the caller's environment cannot point the sign-in at a socket of its
// own.
base::Result<std::string> DefaultSocketPath();

class AgentConnection : public ipc::Connection {
 public:
  // Operations after this point fail with ErrAgentTimeout.
  virtual void SetDeadline(base::Deadline deadline) = 0;
};

// Connects to the socket at `path` before the deadline. A missing socket file, a stale one
// that nobody listens on, or one this process may not open fails with ErrAgentUnavailable;
// a listener that does not take the connection in time with ErrAgentTimeout.
base::Result<std::unique_ptr<AgentConnection>> DialAgent(const std::string& path, base::Deadline deadline);

}  // namespace z7::signin
