// The Windows form of the sign-in socket: a byte-stream named pipe such as
// \\.\pipe\velmz7ia-service, with overlapped I/O so that Close, ShutdownRead and a read's
// deadline wake every wait.
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/ipc/pipe_peer_windows.h"
#include "lib/ipc/socket.h"

namespace z7::ipc {

// The agent's sign-in pipe.
inline constexpr std::string_view kServicePipe = "\\\\.\\pipe\\velmz7ia-service";

// Who may open the pipe: SYSTEM and the Administrators, full access each; nobody else.
inline constexpr const wchar_t* kPipeSecurity = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
// Pipe instances at once, and the size of each direction's buffer.
inline constexpr unsigned long kPipeInstances = 255;
inline constexpr unsigned long kPipeBufferBytes = 512;

// Listens on the pipe `name`. The first instance claims the name (FILE_FLAG_FIRST_PIPE_INSTANCE)
// and so does a named mutex beside it, since not every system enforces the flag: a second
// listener on the same name fails with "another instance is listening on <name>". A client that
// `identity` does not name SYSTEM or an administrator is disconnected at once and logged.
base::Result<std::unique_ptr<Listener>> ListenOnPipe(const std::string& name, const PeerIdentity& identity);

}  // namespace z7::ipc
