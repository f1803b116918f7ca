// Fakes shared by the tests of the cloud session: a PC whose inventory a test sets, and an
// in-process connection whose cloud side a test scripts.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/protocol/envelope.h"
#include "lib/service/conversation_helper.h"
#include "lib/service/inventory.h"

namespace z7::testing {

class FakeInventory : public service::Inventory {
 public:
  base::Result<std::string> Hostname() override { return Answer(hostname); }
  base::Result<system::cpuInfo> CpuInfo() override { return Answer(system::cpuInfo{"Test CPU", 4, 8}); }
  base::Result<std::uint64_t> Memory() override { return Answer<std::uint64_t>(16ull << 30); }
  base::Result<system::HardwareIdInfo> HwIdInfo() override {
    if (!has_firmware_tables) return base::Unexpected(base::Error("open sys/firmware/dmi/tables/smbios_entry_point"));
    return Answer(system::HardwareIdInfo{"SN-1", "UUID-1"});
  }
  base::Result<system::osInfo> OsInfo() override { return Answer(system::osInfo{"Debian GNU/Linux 12", "6.1.0"}); }
  base::Result<std::int64_t> Uptime() override { return Answer(boot.load()); }
  base::Result<system::storageInfo> StorageInfo() override {
    return Answer(system::storageInfo{total.load(), usage.load()});
  }
  base::Result<bool> IsDiskEncrypted() override { return Answer(false); }
  base::Result<std::string> PrimaryIP() override { return Answer<std::string>("10.0.0.7"); }
  std::string Platform() override { return "Linux"; }
  std::string Arch() override { return "arm64"; }

  // Every question fails with this text while it is set.
  void Fail(std::string text) {
    // An empty text ends the failing, since Answer takes an empty failure_ as none.
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }

  std::string hostname = "pc-7";
  // A machine without SMBIOS tables tells no serial number or UUID.
  std::atomic<bool> has_firmware_tables{true};
  // Atomic so that a test can change them while another thread asks; hostname is a plain string
  // and must be set before that.
  std::atomic<std::int64_t> boot{1704164645};
  std::atomic<std::int64_t> total{500'000'000'000};
  std::atomic<std::int64_t> usage{100'000'000'000};

 private:
  template <typename T>
  base::Result<T> Answer(T value) {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return base::Unexpected(base::Error(failure_));
    return value;
  }
  std::mutex mu_;
  std::string failure_;
};

// One connection: the agent reads what the cloud side pushed and writes what the cloud
// side sees; `onSend` (called on the agent's sender) lets the cloud answer at once.
class FakeConnection : public websocket::ConnectionInterface {
 public:
  using Responder = std::function<void(const protocol::Message& sent, FakeConnection& conn)>;
  explicit FakeConnection(Responder responder = {}) : responder_(std::move(responder)) {}

  base::Result<websocket::Frame> ReadMessage() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !toAgent_.empty(); });
    if (closed_) return base::Unexpected(base::Error("use of closed network connection"));
    websocket::Frame frame{websocket::kTextMessage, toAgent_.front()};
    toAgent_.pop_front();
    return frame;
  }
  base::Result<void> WriteMessage(int, std::string_view data) override {
    auto message = protocol::ParseMessage(std::string(data));
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Unexpected(base::Error("use of closed network connection"));
      fromAgent_.push_back(*message);
      cv_.notify_all();
    }
    if (responder_) responder_(*message, *this);
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Cloud side.
  void Push(const std::string& channel, const std::string& body) {
    std::lock_guard lock(mu_);
    // The body goes in as raw JSON and the channel without escaping: Push("user", "{}") queues
    // {"channel":"user","data":{}}.
    toAgent_.push_back(R"({"channel":")" + channel + R"(","data":)" + body + "}");
    cv_.notify_all();
  }
  std::vector<protocol::Message> Sent() {
    std::lock_guard lock(mu_);
    return fromAgent_;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  Responder responder_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> toAgent_;
  std::vector<protocol::Message> fromAgent_;
  bool closed_ = false;
};

// Hands out connections that the test scripts; fails dials while told to.
class FakeSource : public service::ConnectionSource {
 public:
  base::Result<websocket::ConnectionInfo> collectConnectionInfo() override {
    return websocket::ConnectionInfo{"acme", "cloud.test", "key"};
  }
  base::Result<std::shared_ptr<websocket::ConnectionInterface>> GetConnection(
      const websocket::ConnectionInfo&) override {
    std::unique_lock lock(mu_);
    dials_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hang_; });
    if (failures_ > 0) {
      --failures_;
      return base::Unexpected(failure_);
    }
    auto conn = std::make_shared<FakeConnection>(responder_);
    connections_.push_back(conn);
    return std::shared_ptr<websocket::ConnectionInterface>(conn);
  }

  void FailNext(int n, base::Error failure = base::Error("dial tcp: connection refused")) {
    std::lock_guard lock(mu_);
    failures_ = n;
    failure_ = std::move(failure);
  }
  // Dials hang until Release, as a dial to an unresponsive address does.
  void Hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hang_ = false;
    cv_.notify_all();
  }
  void Respond(FakeConnection::Responder responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }
  std::vector<std::chrono::steady_clock::time_point> Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  bool WaitForDials(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return dials_.size() >= n; });
  }
  std::shared_ptr<FakeConnection> Connection(size_t i) {
    std::lock_guard lock(mu_);
    return i < connections_.size() ? connections_[i] : nullptr;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int failures_ = 0;
  base::Error failure_{"dial tcp: connection refused"};
  bool hang_ = false;
  FakeConnection::Responder responder_;
  std::vector<std::chrono::steady_clock::time_point> dials_;
  std::vector<std::shared_ptr<FakeConnection>> connections_;
};

}  // namespace z7::testing
