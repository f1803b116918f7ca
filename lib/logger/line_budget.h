// At most a few lines of one message (one place in the code) each second: a flood of one
// message, which a caller outside may set off, cannot rotate away the log's history. The first
// line of a message after lines of it were left out says how many.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <source_location>
#include <utility>

namespace z7::logger {

// Lines of one message written in one second, at most.
inline constexpr int kLinesPerMessagePerSecond = 50;

class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LineBudget(int per_second = kLinesPerMessagePerSecond) : perSecond_(per_second) {}

  struct Verdict {
    bool write = true;
    // Lines of this message left out before this one, to be told with it.
    std::uint64_t left_out_before = 0;
  };
  // Whether the line logged at `where` at `now` is written.
  Verdict Take(const std::source_location& where, Clock::time_point now);

 private:
  struct Second {
    Clock::time_point start;
    int written = 0;
    std::uint64_t left_out = 0;
  };
  const int perSecond_;
  std::mutex mu_;
  std::map<std::pair<const char*, std::uint_least32_t>, Second> seconds_;
};

}  // namespace z7::logger
