// The bodies of the three long-lived worker threads.
#pragma once

#include <memory>
#include <mutex>

#include "lib/base/wait_group.h"
#include "lib/ipc/handshake.h"

namespace z7::service {

// A pipe server as the pipe thread sees it: something it can close on the way out.
class ClosableServer {
 public:
  virtual ~ClosableServer() = default;
  // Makes the server's pending Handle fail so that the serving loop ends.
  virtual void Close() = 0;
};

// The current pipe server, shared by the serving loop (which re-creates it) and the pipe
// thread (which closes it on abort); the mutex keeps the two from interleaving.
struct PipeServerSlot {
  std::mutex mu;
  std::shared_ptr<ClosableServer> server;
};

// Pipe thread: starts the serving loop, waits for the abort signal, closes the server and
// waits for the loop to end.
void ipcThread();

// The serving loop of the sign-in pipe: re-creates the server for the current device status
// whenever the previous one stops handling, each running `handshake` for "auth"; signals
// `done` when it ends.
void ServePipe(PipeServerSlot& slot, base::WaitGroup& done, const ipc::Handshake& handshake);
// The cloud session supervisor.
void cloudThread();
// Periodic user sync and log reports.
void syncThread();

}  // namespace z7::service
