// The sign-in socket server: accepts connections one Handle at a time and serves each on a
// task of its own with the route table it was made with, until Close.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/signal.h"
#include "lib/base/wait_group.h"
#include "lib/ipc/handshake.h"
#include "lib/ipc/router.h"
#include "lib/ipc/socket.h"

namespace z7::ipc {

// The socket file, relative to the system root; only root reaches it.
inline constexpr std::string_view kPipeName = "run/velmz7ia-service.sock";
// The socket file open to every local user (a screen locker runs as its user): a connection
// there may sign in only its own user's account, and reaches no other action.
inline constexpr std::string_view kUserPipeName = "run/velmz7ia-user.sock";
// Connections served at once; further clients wait in the socket's backlog.
inline constexpr size_t kMaxInstances = 255;

class Server {
 public:
  // With SocketAccess::kEveryUser, each connection's sign-in is scoped to its peer's user id.
  Server(std::unique_ptr<Listener> listener, Router routes, Handshake handshake,
         SocketAccess access = SocketAccess::kOwnerOnly);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts one connection and starts its task; returns the accept error, if any.
  base::Result<void> Handle();
  // Stops accepting, ends the open connections once their current request is answered and
  // waits for every task. A second call does nothing.
  base::Result<void> Close();

 private:
  void ServeConnection(std::unique_ptr<Connection> conn);
  // Answers the connection's requests until the client or Close ends it.
  void ServeRequests(Connection& conn, const SignInScope& scope);
  // Registers a connection for Close to end; false once the server is closing.
  bool Track(Connection* conn);
  void Untrack(Connection* conn);

  std::unique_ptr<Listener> listener;
  const Router routeMap;
  const Handshake handshake_;
  const SocketAccess access_;
  bool stopped = false;
  base::Signal abort;
  base::WaitGroup wg;
  std::mutex lock;

  std::mutex live_mu_;
  std::condition_variable live_cv_;
  std::set<Connection*> live_;
  bool closing_ = false;
};

// Listens on the socket file at `path` for those `access` lets in; the listener's error is
// returned unchanged. Every "auth" request of a connection runs `handshake`.
base::Result<std::unique_ptr<Server>> NewServer(const std::string& path, Router routes, Handshake handshake,
                                                SocketAccess access = SocketAccess::kOwnerOnly);

}  // namespace z7::ipc
