// An outbound side of the cloud conversation for tests of the handlers, the reporter, the
// uploader and the login broker: it keeps every message a producer queues, in order, and can
// be told to refuse as a full queue would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/websocket/outbound.h"

namespace z7::testing {

struct SentMessage {
  std::string channel;
  std::string body;
};

class FakeOutbound : public websocket::Outbound {
 public:
  base::Result<void> SendJson(std::string_view channel, std::string_view body_json) override {
    std::lock_guard lock(mu_);
    if (refusal_) return base::Unexpected(*refusal_);
    sent_.push_back({std::string(channel), std::string(body_json)});
    cv_.notify_all();
    return {};
  }

  // Every later send fails with `error` (until Accept).
  void Refuse(base::Error error) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(error);
  }
  void Accept() {
    std::lock_guard lock(mu_);
    refusal_.reset();
  }

  std::vector<SentMessage> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> Bodies(std::string_view channel) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> bodies;
    for (const SentMessage& m : sent_) {
      if (m.channel == channel) bodies.push_back(m.body);
    }
    return bodies;
  }
  // Waits until at least `count` messages were sent in all.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
  }
  // The next message not yet taken by Next, once a producer has queued it.
  std::optional<SentMessage> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return sent_.size() > taken_; })) return std::nullopt;
    return sent_[taken_++];
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SentMessage> sent_;
  size_t taken_ = 0;
  std::optional<base::Error> refusal_;
};

}  // namespace z7::testing
