// Who is at the other end of a connected instance of the sign-in pipe. The pipe's ACL lets in
// SYSTEM and the Administrators only, and the listener checks each client again itself, since
// not every system enforces a pipe's ACL (wine does not). Tests inject identities here where the
// system gives every peer the same one.
#pragma once

#include <windows.h>

#include <cstdint>

#include "lib/base/error.h"

namespace z7::ipc {

struct PipePeer {
  std::uint32_t process_id = 0;
  bool is_system = false;         // the token's user is LocalSystem
  bool is_administrator = false;  // the token is an enabled member of the Administrators
};

class PeerIdentity {
 public:
  virtual ~PeerIdentity() = default;
  // The client of the connected pipe instance `pipe`.
  virtual base::Result<PipePeer> Of(HANDLE pipe) const = 0;
};

// The system's answer: GetNamedPipeClientProcessId, and the client's token read while
// impersonating it (ImpersonateNamedPipeClient).
const PeerIdentity& SystemPeerIdentity();

}  // namespace z7::ipc
