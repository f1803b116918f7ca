// A request from inside the agent to be stopped and started again, honoured only where the
// service manager starts it again.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

namespace z7::service {

class RestartRequest {
 public:
  // Never honoured: nothing would start the agent again.
  RestartRequest() = default;
  // `honoured`: the service manager starts the agent again after a stop that asked for it;
  // `stop` asks the host to stop the service.
  RestartRequest(bool honoured, std::function<void()> stop) : honoured_(honoured), stop_(std::move(stop)) {}
  RestartRequest(const RestartRequest&) = delete;
  RestartRequest& operator=(const RestartRequest&) = delete;

  // Records the request and asks for the stop; false, asking nothing, when it is not honoured.
  bool Ask() {
    if (!honoured_) return false;
    asked_.store(true);
    stop_();
    return true;
  }
  bool Asked() const { return asked_.load(); }

 private:
  const bool honoured_ = false;
  const std::function<void()> stop_;
  std::atomic<bool> asked_{false};
};

}  // namespace z7::service
