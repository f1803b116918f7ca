// An outbound side of the cloud conversation for tests: every message a producer queues is
// handed to the test in order, or refused with the error the test chose.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/queue.h"
#include "lib/websocket/outbound.h"

namespace z7::testing {

struct SentMessage {
  std::string channel;
  std::string body;
};

class FakeOutbound : public websocket::Outbound {
 public:
  base::Result<void> SendJson(std::string_view channel, std::string_view body_json) override {
    {
      std::lock_guard guard(mu_);
      if (refusal_) return base::Unexpected(*refusal_);
    }
    sent_.Offer(SentMessage{std::string(channel), std::string(body_json)});
    return {};
  }

  // The next message queued, once a producer has queued it.
  std::optional<SentMessage> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return sent_.Take(base::Deadline::In(timeout));
  }
  // From now on every send fails with `err`.
  void Refuse(base::Error err) {
    std::lock_guard guard(mu_);
    refusal_ = std::move(err);
  }

 private:
  std::mutex mu_;
  std::optional<base::Error> refusal_;
  // Capacity one: a second producer waits until the test has taken the first message.
  base::Queue<SentMessage> sent_{1};
};

}  // namespace z7::testing
