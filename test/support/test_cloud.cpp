// The test cloud over the shared device server: one device session at a time.
#include "test/support/test_cloud.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "tools/cloud_server/device_server.h"

namespace z7::testing {

// Server callbacks run on the server's I/O thread and record what happened under mu_; test threads
// wait on cv_ or read the counters under the same mutex. Calls into a link are made with mu_
// released, because they may wait for the I/O thread, which may itself need mu_.
class TestCloud::Impl {
 public:
  // Port 0 lets the system choose a free port, which port() then reports. The callbacks capture
  // `this`, so this object must stay at one address.
  explicit Impl(TestCloudOptions options)
      : device_public_key_pem_(std::move(options.device_public_key_pem)),
        server_(
            {options.server_cert_pem, options.server_key_pem}, "127.0.0.1", 0,
            {
                .shed = [this] { return Shed(); },
                .admit =
                    [this](const cloud::SignedUpgrade& upgrade) { return upgrade.SignedBy(device_public_key_pem_); },
                .refused = [this] { Count(refused_); },
                .opened = [this](std::shared_ptr<cloud::DeviceLink> link) { Opened(std::move(link)); },
                .frame = [this](const std::shared_ptr<cloud::DeviceLink>& link,
                                std::string frame) { return Frame(link, std::move(frame)); },
                .closed = {},
                .pong = [this](const std::shared_ptr<cloud::DeviceLink>&, std::string payload) { Pong(payload); },
                .download = {},
            }) {}

  ~Impl() {
    // The server closes every connection; a session kept here only holds its memory.
    std::lock_guard guard(mu_);
    session_.reset();
  }

  std::uint16_t port() const { return server_.port(); }

  // Each accepted device is handed out once, in order of connection. Devices that connected before
  // the call count, and nullopt means none came in time.
  std::optional<std::string> WaitForDevice(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !devices_.empty(); })) return std::nullopt;
    std::string device = devices_.front();
    devices_.pop_front();
    return device;
  }
  int refused() const {
    std::lock_guard guard(mu_);
    return refused_;
  }
  void ShedUpgrades(std::optional<std::chrono::seconds> retry_after) {
    std::lock_guard guard(mu_);
    shedding_ = retry_after;
  }
  int shed() const {
    std::lock_guard guard(mu_);
    return shed_;
  }
  bool PingAnswered(std::chrono::milliseconds timeout) {
    auto session = Session();
    // No session means nothing to ping, so the answer is false at once, without using up the
    // timeout.
    if (session == nullptr) return false;
    std::unique_lock lock(mu_);
    // The number makes each payload unique, so a late pong to an earlier ping cannot satisfy this
    // wait.
    const std::string payload = "test-ping-" + std::to_string(++pings_);
    lock.unlock();
    session->Ping(payload);
    lock.lock();
    // The pong may arrive before the lock is taken again; the predicate looks in pongs_ first, so
    // it is not missed.
    return cv_.wait_for(lock, timeout, [&] { return pongs_.contains(payload); });
  }
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !received_.empty(); })) return std::nullopt;
    std::string frame = received_.front();
    received_.pop_front();
    return frame;
  }

  // Blocks until the link reports the outcome of the write. Call it from a test thread: on the I/O
  // thread it would wait for work that only that thread can do.
  bool Write(const std::string& data, bool text) {
    auto session = Session();
    if (session == nullptr) return false;
    // Shared because std::function needs a copyable callable, and a promise can only be moved.
    auto done = std::make_shared<std::promise<bool>>();
    auto written = done->get_future();
    session->Send(data, text, [done](bool ok) { done->set_value(ok); });
    return written.get();
  }
  void AnswerOn(const std::string& channel, const std::string& reply_body) {
    std::lock_guard guard(mu_);
    if (reply_body.empty()) {
      answers_.erase(channel);
    } else {
      answers_[channel] = reply_body;
    }
  }
  int accepted() const {
    std::lock_guard guard(mu_);
    return accepted_;
  }
  void Stall() {
    std::lock_guard guard(mu_);
    // Takes effect at the next frame: Frame then returns false without recording or answering it,
    // and the server stops reading that link. Nothing resets the flag, so later sessions stall at
    // their first frame too.
    stalled_ = true;
  }
  void Drop() {
    // Taking the session out first means that later writes and pings find none and return false.
    if (auto session = TakeSession()) session->Close();
  }
  void DropMidFrame() {
    // A text frame header announcing 1000 bytes, followed by only a few of them.
    if (auto session = TakeSession()) session->SendRawAndClose(std::string("\x81\x7e\x03\xe8", 4) + "{\"chan");
  }

 private:
  std::shared_ptr<cloud::DeviceLink> Session() {
    std::lock_guard guard(mu_);
    return session_;
  }
  // Empties session_ and returns it in one step under the lock, so two callers cannot both get the
  // same link.
  std::shared_ptr<cloud::DeviceLink> TakeSession() {
    std::lock_guard guard(mu_);
    return std::exchange(session_, nullptr);
  }
  std::optional<std::chrono::seconds> Shed() {
    std::lock_guard guard(mu_);
    // Counts only upgrades that are turned away; with shedding off the result is nullopt and the
    // upgrade proceeds.
    if (shedding_) ++shed_;
    return shedding_;
  }
  void Pong(const std::string& payload) {
    std::lock_guard guard(mu_);
    pongs_.insert(payload);
    cv_.notify_all();
  }
  void Count(int& counter) {
    std::lock_guard guard(mu_);
    ++counter;
  }

  // A newly accepted device replaces the session before it.
  void Opened(std::shared_ptr<cloud::DeviceLink> link) {
    // Holds the old link past the locked block, so that it is closed after mu_ is released.
    std::shared_ptr<cloud::DeviceLink> previous;
    {
      std::lock_guard guard(mu_);
      previous = std::exchange(session_, link);
      ++accepted_;
      devices_.push_back(link->client_info());
      cv_.notify_all();
    }
    if (previous) previous->Close();
  }

  // Returning false tells the server to stop reading; the connection itself stays open, held by
  // session_.
  bool Frame(const std::shared_ptr<cloud::DeviceLink>& link, std::string frame) {
    std::string answer;
    {
      std::lock_guard guard(mu_);
      if (stalled_) return false;
      // Worked out before the frame is moved into received_, and under the same lock, so AnswerOn
      // cannot change the script halfway.
      answer = AnswerFor(frame);
      received_.push_back(std::move(frame));
      cv_.notify_all();
    }
    if (!answer.empty()) link->Send(std::move(answer), true);
    return true;
  }

  // The scripted answer to a frame of the device, or empty (mu_ held).
  std::string AnswerFor(const std::string& frame) {
    // Plain text search, not JSON parsing: it matches only the compact form without a space after
    // the colon. In {"channel":"user","data":1} the key is found at 1, the 11-character pattern
    // puts start at 12, end is 16, and the channel is "user".
    const size_t key = frame.find("\"channel\":\"");
    if (key == std::string::npos) return "";
    const size_t start = key + 11;
    const size_t end = frame.find('"', start);
    if (end == std::string::npos) return "";
    const std::string channel = frame.substr(start, end - start);
    const auto it = answers_.find(channel);
    if (it == answers_.end()) return "";
    // The reply body is inserted as it stands, so it must already be valid JSON.
    return "{\"channel\":\"" + channel + "\",\"data\":" + it->second + "}";
  }

  const std::string device_public_key_pem_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<cloud::DeviceLink> session_;
  std::deque<std::string> devices_;
  std::deque<std::string> received_;
  int refused_ = 0;
  int accepted_ = 0;
  std::optional<std::chrono::seconds> shedding_;
  int shed_ = 0;
  int pings_ = 0;
  // Payloads stay here once received; the unique ping numbers keep old ones from matching.
  std::set<std::string> pongs_;
  bool stalled_ = false;
  std::map<std::string, std::string> answers_;
  cloud::DeviceServer server_;  // last: its callbacks use the members above
};

TestCloud::TestCloud(TestCloudOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
TestCloud::~TestCloud() = default;
std::uint16_t TestCloud::port() const { return impl_->port(); }
std::optional<std::string> TestCloud::WaitForDevice(std::chrono::milliseconds timeout) {
  return impl_->WaitForDevice(timeout);
}
int TestCloud::refused() const { return impl_->refused(); }
void TestCloud::ShedUpgrades(std::optional<std::chrono::seconds> retry_after) { impl_->ShedUpgrades(retry_after); }
int TestCloud::shed() const { return impl_->shed(); }
bool TestCloud::PingAnswered(std::chrono::milliseconds timeout) { return impl_->PingAnswered(timeout); }
bool TestCloud::Send(const std::string& text) { return impl_->Write(text, true); }
bool TestCloud::SendOn(std::string_view channel, std::string_view body) {
  // Neither part is escaped: `body` must be complete JSON and `channel` must need no escaping.
  // "user" and "{}" give {"channel":"user","data":{}}.
  return Send(R"({"channel":")" + std::string(channel) + R"(","data":)" + std::string(body) + "}");
}
void TestCloud::AnswerOn(const std::string& channel, const std::string& reply_body) {
  impl_->AnswerOn(channel, reply_body);
}
int TestCloud::accepted() const { return impl_->accepted(); }
bool TestCloud::SendBinary(const std::string& bytes) { return impl_->Write(bytes, false); }
std::optional<std::string> TestCloud::Receive(std::chrono::milliseconds timeout) { return impl_->Receive(timeout); }
void TestCloud::Stall() { impl_->Stall(); }
void TestCloud::DropMidFrame() { impl_->DropMidFrame(); }
void TestCloud::Drop() { impl_->Drop(); }

}  // namespace z7::testing
