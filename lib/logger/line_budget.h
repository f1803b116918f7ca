// A budget of lines each second: the same line (one place in the code, one text) at most a few
// times, and one place in the code at most a few hundred times whatever its texts. A flood of
// one message, which a caller outside may set off, cannot rotate away the log's history, and
// other messages of the same place still get through. The first line written after lines were
// left out says how many.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <source_location>
#include <string_view>
#include <tuple>

namespace z7::logger {

struct LineBudgetLimits {
  // The same line, in one second.
  int same_line = 10;
  // Lines of one place in the code, in one second.
  int one_place = 200;
};

class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LineBudget(LineBudgetLimits limits = {}) : limits_(limits) {}

  struct Verdict {
    bool write = true;
    // Lines left out before this one, of its text or of its place, to be told with it.
    std::uint64_t left_out_before = 0;
  };
  // Whether the line `message` logged at `where` at `now` is written.
  Verdict Take(const std::source_location& where, std::string_view message, Clock::time_point now);
  // Whether the place `where` has written its lines of this second at `now`; if so, a line
  // of it is counted as left out, and its text need not even be made.
  bool LeaveOutAtSpentPlace(const std::source_location& where, Clock::time_point now);
  // Starts afresh, with nothing written and nothing left out.
  void Clear();

 private:
  struct Second {
    Clock::time_point start;
    int written = 0;
    std::uint64_t left_out = 0;
  };
  using Place = std::tuple<const char*, std::uint_least32_t>;
  // Starts a new second once the last has passed.
  static Second& Current(Second& second, Clock::time_point now);
  // Whether the place has written its lines of the second at `now`; if so, counts one more
  // line of it left out.
  bool LeavesOut(Second& place, Clock::time_point now) const;
  // Forgets, at most once a second, the lines whose second has passed (and what they left
  // out): the map stays about as large as the lines of the last second.
  void ForgetPassedLines(Clock::time_point now);

  const LineBudgetLimits limits_;
  std::mutex mu_;
  std::map<Place, Second> places_;
  // A line is its place and the hash of its text: two texts that share a hash share a budget,
  // which costs a line at most, and no text is copied for every line logged.
  std::map<std::tuple<const char*, std::uint_least32_t, std::size_t>, Second> lines_;
  Clock::time_point lastForgotten_{};
};

}  // namespace z7::logger
