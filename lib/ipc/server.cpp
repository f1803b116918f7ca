#include "lib/ipc/server.h"

#include <system_error>
#include <thread>
#include <utility>

#include "lib/ipc/channel_pipe.h"
#include "lib/ipc/log.h"
#include "lib/ipc/request_handler.h"
#include "lib/ipc/string_ipc.h"

namespace z7::ipc {

Server::Server(std::unique_ptr<Listener> listener, Router routes, Handshake handshake, SocketAccess access,
               ServerLimits limits)
    : listener_(std::move(listener)),
      routes_(std::move(routes)),
      handshake_(std::move(handshake)),
      access_(access),
      limits_(limits),
      connectionsPerPeer_(limits.connections_per_peer) {}

// Tasks refer to the server: it must not go while any runs.
Server::~Server() { (void)Close(); }

base::Result<std::unique_ptr<Server>> NewServer(const std::string& path, Router routes, Handshake handshake,
                                                SocketAccess access, ServerLimits limits) {
  auto listener = Listen(path, access);
  if (!listener) return base::Unexpected(listener.error());
  return std::make_unique<Server>(std::move(*listener), std::move(routes), std::move(handshake), access, limits);
}

std::optional<PerPeerLimit::Slot> Server::TakePeerSlot(const AcceptedConnection& conn) {
  // A peer whose user id the socket does not tell could be anybody: it is not served.
  const auto uid = conn.PeerUserId();
  if (!uid) {
    Log().Error("connection refused: the socket does not tell the peer's user id");
    return std::nullopt;
  }
  auto slot = connectionsPerPeer_.TryTake(*uid);
  if (!slot) Log().Warn("connection refused: uid {} has {} connections already", *uid, connectionsPerPeer_.limit());
  return slot;
}

bool Server::Track(Connection* conn) {
  std::unique_lock guard(live_mu_);
  live_cv_.wait(guard, [this] { return live_.size() < kMaxInstances || closing_; });
  if (closing_) return false;
  live_.insert(conn);
  return true;
}

void Server::Untrack(Connection* conn) {
  std::lock_guard guard(live_mu_);
  live_.erase(conn);
  live_cv_.notify_all();
}

base::Result<void> Server::Handle() {
  // The count taken for the pending accept passes to the connection's task, so that Close
  // never sees zero between the two.
  tasks_.Add(1);
  auto conn = listener_->Accept();
  if (!conn) {
    if (abort_.Fired()) {
      Log().Info("ipc need to stop, stop handle");
    } else {
      Log().Error("accept failed ({})", conn.error());
    }
    tasks_.Done();
    return base::Unexpected(conn.error());
  }
  // On the socket for everyone, a peer at its own limit is turned away before it takes one of
  // the places that every user shares.
  std::optional<PerPeerLimit::Slot> peer_slot;
  if (access_ == SocketAccess::kEveryUser) {
    peer_slot = TakePeerSlot(**conn);
    if (!peer_slot) {
      conn->reset();
      tasks_.Done();
      return {};
    }
  }
  // At the limit, the accepted client waits here until a connection ends.
  if (!Track(conn->get())) {
    Log().Info("ipc need to stop, stop handle");
    conn->reset();
    tasks_.Done();
    return base::Unexpected(ErrListenerClosed());
  }
  Connection* raw = conn->get();
  try {
    std::thread(&Server::ServeConnection, this, std::move(*conn), std::move(peer_slot)).detach();
  } catch (const std::system_error& e) {
    // Only this client is turned away; the server keeps accepting.
    Log().Error("start connection task failed ({})", e.what());
    Untrack(raw);
    conn->reset();
    tasks_.Done();
  }
  return {};
}

void Server::ServeConnection(std::unique_ptr<AcceptedConnection> conn, std::optional<PerPeerLimit::Slot> peer_slot) {
  SignInScope scope{.only_uid = std::nullopt, .client_gone = &conn->HungUp()};
  if (access_ == SocketAccess::kEveryUser) scope.only_uid = conn->PeerUserId();
  ServeRequests(*conn, scope);
  Untrack(conn.get());
  conn.reset();
  peer_slot.reset();
  tasks_.Done();  // last: the server may be gone right after
}

void Server::ServeRequests(AcceptedConnection& conn, const SignInScope& scope) {
  StringIpc ipc(conn, kDelimiter);
  ChannelPipe channel(ipc);
  bool authenticated = false;
  while (true) {
    conn.SetReadDeadline(base::Deadline::In(limits_.request_wait));
    auto frame = channel.Read();
    if (!frame) {
      Log().Error("channel closed unexpectedly ({})", frame.error());
      return;
    }
    if (!frame->has_value()) {
      Log().Debug("channel closed by client");
      return;
    }
    // Only the sign-in handshake reads further frames of its request.
    conn.SetReadDeadline(base::Deadline::In(limits_.request_frames));
    handleRequest(routes_, handshake_, scope, authenticated, **frame, channel);
  }
}

base::Result<void> Server::Close() {
  std::lock_guard guard(close_mu_);
  if (closed_) return {};
  closed_ = true;
  abort_.Fire();
  auto closed = listener_->Close();
  if (!closed) Log().Warn("ipc close failed {}", closed.error());
  {
    std::lock_guard live_guard(live_mu_);
    closing_ = true;
    for (Connection* conn : live_) conn->ShutdownRead();
    live_cv_.notify_all();
  }
  tasks_.Wait();
  return closed;
}

}  // namespace z7::ipc
