// A point in time to give up waiting at, or none. All waits of the concurrency kit take one.
#pragma once

#include <chrono>
#include <optional>

namespace z7::base {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  static Deadline Never() { return Deadline(std::nullopt); }
  static Deadline At(Clock::time_point when) { return Deadline(when); }
  template <typename Rep, typename Period>
  static Deadline In(std::chrono::duration<Rep, Period> timeout) {
    return Deadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
  }

  bool is_never() const { return !when_.has_value(); }
  Clock::time_point when() const { return *when_; }
  bool Passed() const { return when_.has_value() && Clock::now() >= *when_; }
  // Time left until the deadline, zero once passed; only meaningful when not never.
  Clock::duration Remaining() const {
    const auto left = *when_ - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
  }

 private:
  explicit Deadline(std::optional<Clock::time_point> when) : when_(when) {}
  std::optional<Clock::time_point> when_;
};

}  // namespace z7::base
