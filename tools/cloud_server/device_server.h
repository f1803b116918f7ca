// The cloud's end of the device connection: a TLS listener that upgrades a device to a
// WebSocket only when its signed upgrade request is admitted, then hands its text frames to
// the owner and writes the owner's frames back in order. One I/O thread serves every device;
// the callbacks run on it and must not block.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <memory>
#include <string>

namespace z7::cloud {

struct TlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

// The upgrade request a device sent, as the server received it.
class SignedUpgrade {
 public:
  virtual ~SignedUpgrade() = default;
  // The decoded X-Z7-User-Info header (JSON text); empty when it is missing or not Base64.
  virtual const std::string& client_info() const = 0;
  // True when X-Z7-Signature is an RSA SHA-256 signature, under the PEM public key, of the
  // signing string of the request exactly as received.
  virtual bool SignedBy(const std::string& public_key_pem) const = 0;
};

// One admitted device. Every operation may be called from any thread.
class DeviceLink {
 public:
  virtual ~DeviceLink() = default;
  // The client information the device connected with.
  virtual const std::string& client_info() const = 0;
  // Queues a frame; `done` (if given, on the I/O thread) learns whether it was written.
  virtual void Send(std::string data, bool text, std::function<void(bool written)> done = {}) = 0;
  // Closes the connection; from outside the I/O thread it returns once it is closed.
  virtual void Close() = 0;
  // Writes raw bytes below the WebSocket framing, then closes; returns once done.
  virtual void SendRawAndClose(std::string bytes) = 0;
  // Sends a WebSocket ping; the device's pong comes to the callbacks' `pong`. One at a time.
  virtual void Ping(std::string payload) = 0;
};

struct DeviceServerCallbacks {
  // Asked first, for each upgrade: a wait when the cloud is too busy for another device, which
  // then gets "503 Service Unavailable" with that Retry-After. Without it nobody is turned away.
  std::function<std::optional<std::chrono::seconds>()> shed;
  // Whether the device may connect; a refused device gets "401 Unauthorized".
  std::function<bool(const SignedUpgrade&)> admit;
  std::function<void()> refused;
  std::function<void(std::shared_ptr<DeviceLink>)> opened;
  // A text frame from the device; returning false stops reading from that device.
  std::function<bool(const std::shared_ptr<DeviceLink>&, std::string frame)> frame;
  std::function<void(const std::shared_ptr<DeviceLink>&)> closed;
  // The device answered a ping.
  std::function<void(const std::shared_ptr<DeviceLink>&, std::string payload)> pong;
  // A GET that asks for no upgrade (a package download over the same TLS listener): the body
  // for the target, or none for "404 Not Found". Without it such a request is refused.
  std::function<std::optional<std::string>(std::string_view target)> download;
};

// A connection that has not finished its TLS handshake and WebSocket upgrade (or its download
// request) within this time is closed, so that idle connections cannot pile up.
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};

class DeviceServer {
 public:
  // Listens on the address (numeric) and port (0: any free one) at once.
  DeviceServer(const TlsIdentity& tls, const std::string& address, std::uint16_t port, DeviceServerCallbacks callbacks,
               std::chrono::seconds handshake_timeout = kDefaultHandshakeTimeout);
  // Closes the listener and every connection, then joins the I/O thread.
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  std::uint16_t port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace z7::cloud
