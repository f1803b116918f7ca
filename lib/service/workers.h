// The body of the pipe thread and its serving loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/base/signal.h"
#include "lib/base/wait_group.h"
#include "lib/ipc/handshake.h"
#include "lib/ipc/router.h"
#include "lib/service/wiring.h"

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

// Pipe thread: starts the serving loop over the wiring's sign-in road and routes, waits for
// `abort`, closes the server and waits for the loop to end.
void ipcThread(Wiring& wiring);

// A fresh route table for the device status as it is now.
using CurrentRouteTable = std::function<ipc::Router()>;

// The serving loop of the sign-in pipe at `socket_path`: re-creates the server with the route
// table for the current device status whenever the previous one stops handling, each running
// `handshake` for "auth", until `abort` has fired; signals `done` when it ends.
void ServePipe(const std::string& socket_path, PipeServerSlot& slot, base::WaitGroup& done,
               const ipc::Handshake& handshake, const CurrentRouteTable& current_routes, const base::Signal& abort);

}  // namespace z7::service
