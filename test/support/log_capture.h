// A log sink for tests: keeps every line a component logger writes, so that a test can wait
// for a line or check that some text never reached the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/logger/logger.h"

namespace z7::testing {

class LogCapture : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard guard(mu_);
    text_ += line;
    cv_.notify_all();
  }
  std::string text() const {
    std::lock_guard guard(mu_);
    return text_;
  }
  bool Has(std::string_view part) const { return text().find(part) != std::string::npos; }
  // True once a line holding `part` has been written, within the time-out.
  bool WaitFor(std::string_view part, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return text_.find(part) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace z7::testing
