#include "lib/logger/line_budget.h"

#include <functional>
#include <string_view>
#include <tuple>
#include <utility>

namespace z7::logger {
namespace {

constexpr size_t kLinesRememberedBeforeForgetting = 1024;

}  // namespace

LineBudget::Second& LineBudget::Current(Second& second, Clock::time_point now) {
  if (now - second.start >= std::chrono::seconds(1)) {
    second.start = now;
    second.written = 0;
  }
  return second;
}

void LineBudget::ForgetPassedLines(Clock::time_point now) {
  if (now - lastForgotten_ < std::chrono::seconds(1)) return;
  lastForgotten_ = now;
  for (auto it = lines_.begin(); it != lines_.end();) {
    it = now - it->second.start >= std::chrono::seconds(1) ? lines_.erase(it) : std::next(it);
  }
}

LineBudget::Verdict LineBudget::Take(const std::source_location& where, std::string_view message,
                                     Clock::time_point now) {
  std::lock_guard guard(mu_);
  if (lines_.size() >= kLinesRememberedBeforeForgetting) ForgetPassedLines(now);
  Second& place = places_.try_emplace({where.file_name(), where.line()}, Second{now}).first->second;
  // A place over its budget leaves the line out whatever its text, without remembering the
  // text: a loop that logs thousands of different lines costs one look-up per line.
  if (LeavesOut(place, now)) return {.write = false};
  const auto line_key = std::make_tuple(where.file_name(), where.line(), std::hash<std::string_view>{}(message));
  Second& line = Current(lines_.try_emplace(line_key, Second{now}).first->second, now);
  if (line.written >= limits_.same_line) {
    ++line.left_out;
    return {.write = false};
  }
  ++line.written;
  ++place.written;
  return {.write = true, .left_out_before = std::exchange(line.left_out, 0) + std::exchange(place.left_out, 0)};
}

bool LineBudget::LeavesOut(Second& place, Clock::time_point now) const {
  if (Current(place, now).written < limits_.one_place) return false;
  ++place.left_out;
  return true;
}

bool LineBudget::LeaveOutAtSpentPlace(const std::source_location& where, Clock::time_point now) {
  std::lock_guard guard(mu_);
  const auto found = places_.find({where.file_name(), where.line()});
  return found != places_.end() && LeavesOut(found->second, now);
}

void LineBudget::Clear() {
  std::lock_guard guard(mu_);
  places_.clear();
  lines_.clear();
}

}  // namespace z7::logger
