#include "lib/logger/line_budget.h"

namespace z7::logger {

LineBudget::Verdict LineBudget::Take(const std::source_location& where, Clock::time_point now) {
  std::lock_guard guard(mu_);
  auto [it, added] = seconds_.try_emplace({where.file_name(), where.line()}, Second{now});
  Second& second = it->second;
  if (!added && now - second.start >= std::chrono::seconds(1)) {
    second.start = now;
    second.written = 0;
  }
  if (second.written >= perSecond_) {
    ++second.left_out;
    return {.write = false};
  }
  ++second.written;
  return {.write = true, .left_out_before = std::exchange(second.left_out, 0)};
}

}  // namespace z7::logger
