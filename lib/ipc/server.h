// The sign-in socket server: accepts connections one Handle at a time and serves each on a
// task of its own with the route table it was made with, until Close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/signal.h"
#include "lib/base/wait_group.h"
#include "lib/ipc/handshake.h"
#include "lib/ipc/peer_limit.h"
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

// What one client may take of a server. A connection that sends no whole request within
// `request_wait` of the last answer (idle, or a frame half-sent), or does not send a request's
// further frames (the sign-in's steps 2 to 4) within `request_frames` of its first, is closed.
// The second covers the agent's longest answer to step 1 and the client's work on its proof.
// On the socket open to every user one user id has at most `connections_per_peer` connections
// at once (a screen locker needs one); a further one is closed at once.
struct ServerLimits {
  std::chrono::milliseconds request_wait{std::chrono::seconds(30)};
  std::chrono::milliseconds request_frames{kLongestAnswer + std::chrono::seconds(20)};
  size_t connections_per_peer = 8;
};

class Server {
 public:
  // With SocketAccess::kEveryUser, each connection's sign-in is scoped to its peer's user id.
  Server(std::unique_ptr<Listener> listener, Router routes, Handshake handshake,
         SocketAccess access = SocketAccess::kOwnerOnly, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts one connection and starts its task; returns the accept error, if any.
  base::Result<void> Handle();
  // Stops accepting, ends the open connections once their current request is answered and
  // waits for every task. A second call does nothing.
  base::Result<void> Close();

 private:
  // `peer_slot` holds the connection's place among its user id's, on the socket for everyone.
  void ServeConnection(std::unique_ptr<AcceptedConnection> conn, std::optional<PerPeerLimit::Slot> peer_slot);
  // Answers the connection's requests until the client, a deadline or Close ends it.
  void ServeRequests(AcceptedConnection& conn, const SignInScope& scope);
  // Registers a connection for Close to end; false once the server is closing.
  bool Track(Connection* conn);
  void Untrack(Connection* conn);
  // The connection's place among its peer's on the socket for everyone: none when the peer
  // holds all of its own already, or the socket does not tell who it is (both logged).
  std::optional<PerPeerLimit::Slot> TakePeerSlot(const AcceptedConnection& conn);

  std::unique_ptr<Listener> listener_;
  const Router routes_;
  const Handshake handshake_;
  const SocketAccess access_;
  const ServerLimits limits_;
  PerPeerLimit connectionsPerPeer_;
  base::Signal abort_;     // fired by Close: the accept loop ends
  base::WaitGroup tasks_;  // the pending accept and every connection's task

  // Held for the whole of Close, so that a second Close returns only once the first has
  // waited for every task: the caller may destroy the server right after.
  std::mutex close_mu_;
  bool closed_ = false;  // under close_mu_

  // The connections Close ends; guarded apart from close_mu_, which Close holds while it
  // waits for the tasks that need this one.
  std::mutex live_mu_;
  std::condition_variable live_cv_;
  std::set<Connection*> live_;
  bool closing_ = false;  // under live_mu_: no connection is tracked any more
};

// Listens on the socket file at `path` for those `access` lets in; the listener's error is
// returned unchanged. Every "auth" request of a connection runs `handshake`.
base::Result<std::unique_ptr<Server>> NewServer(const std::string& path, Router routes, Handshake handshake,
                                                SocketAccess access = SocketAccess::kOwnerOnly,
                                                ServerLimits limits = {});

}  // namespace z7::ipc
