// A local TLS WebSocket cloud for tests: it accepts a device only when X-Z7-Signature
// verifies against the device's public key over the signing string of the request it
// received, and lets a test exchange frames with the device, stall, or drop the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

namespace z7::testing {

struct TestCloudOptions {
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string device_public_key_pem;
};

class TestCloud {
 public:
  explicit TestCloud(TestCloudOptions options);
  ~TestCloud();
  TestCloud(const TestCloud&) = delete;
  TestCloud& operator=(const TestCloud&) = delete;

  std::uint16_t port() const;

  // The decoded X-Z7-User-Info JSON of the next accepted device, once it has connected.
  std::optional<std::string> WaitForDevice(std::chrono::milliseconds timeout);
  // Upgrades refused so far (bad or missing signature).
  int refused() const;
  // From now on every upgrade is turned away with "503 Service Unavailable" and this
  // Retry-After, until told none.
  void ShedUpgrades(std::optional<std::chrono::seconds> retry_after);
  // Upgrades turned away so far.
  int shed() const;
  // Pings the device; true once its pong has come within `timeout`.
  bool PingAnswered(std::chrono::milliseconds timeout);

  // From now on, whenever the device sends an envelope on `channel`, the cloud answers at once
  // with an envelope on the same channel carrying `reply_body` (JSON). An empty body stops
  // answering that channel.
  void AnswerOn(const std::string& channel, const std::string& reply_body);
  // Number of devices accepted so far (each connection counts).
  int accepted() const;

  bool Send(const std::string& text);
  // An envelope on `channel` carrying `body` (JSON).
  bool SendOn(std::string_view channel, std::string_view body);
  bool SendBinary(const std::string& bytes);
  // The next text frame the device sent.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  // Stops reading from the device after the frame in progress.
  void Stall();
  // Starts a frame, sends part of it and closes the connection.
  void DropMidFrame();
  // Closes the connection at once.
  void Drop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace z7::testing
