// The local stream socket the sign-in component talks over: a listener that owns the socket
// file while it lives, the connections it accepts, and the client side for peers and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/deadline.h"
#include "lib/base/error.h"
#include "lib/base/signal.h"

namespace z7::ipc {

// One accepted (or dialled) connection; closed when the object goes.
class Connection {
 public:
  virtual ~Connection() = default;
  // Reads what has arrived, at least one byte; 0 at end of input.
  virtual base::Result<size_t> Read(std::span<char> buffer) = 0;
  // Writes every byte.
  virtual base::Result<void> Write(std::string_view bytes) = 0;
  // Ends the reading side: a pending or later Read returns end of input, while a response
  // under way can still be written.
  virtual void ShutdownRead() = 0;
  // The user id of the process at the other end, when the socket tells it.
  virtual std::optional<std::uint32_t> PeerUserId() const { return std::nullopt; }
};

// A connection that a listener accepted: its reads can be given a deadline, and it tells
// when its peer has hung up even while nobody reads it.
class AcceptedConnection : public Connection {
 public:
  // A read still waiting at the deadline fails with ErrReadDeadline, and so does every read
  // after it: the stream is out of step from then on.
  virtual void SetReadDeadline(base::Deadline deadline) = 0;
  // Fires once the peer has hung up (closed the connection or shut its writing side).
  virtual const base::Signal& HungUp() const = 0;
};

const base::Error& ErrReadDeadline();

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; fails with ErrListenerClosed once Close has run.
  virtual base::Result<std::unique_ptr<AcceptedConnection>> Accept() = 0;
  // Wakes a pending Accept, refuses further connections and removes the socket file if it
  // is still this listener's. Safe to call while Accept runs on another thread.
  virtual base::Result<void> Close() = 0;
};

const base::Error& ErrListenerClosed();

// Who may connect to a socket file: only its owner (mode 0600), or every local user (mode
// 0666), whom each connection then names by its user id.
enum class SocketAccess { kOwnerOnly, kEveryUser };

// Listens on the socket file at `path`, creating its folder when missing. A socket file
// that a live process still answers on means another instance: fail. A stale one is
// replaced.
base::Result<std::unique_ptr<Listener>> Listen(const std::string& path, SocketAccess access = SocketAccess::kOwnerOnly);

// Connects to the socket file at `path`.
base::Result<std::unique_ptr<Connection>> Dial(const std::string& path);

}  // namespace z7::ipc
