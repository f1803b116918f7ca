/*
 * Reads level settings line by line and skips lines it cannot use, so one bad entry never discards
 * the rest. The number parser accepts a value only when it consumes the whole text.
 */
#include "lib/logger/component_levels.h"

#include <charconv>
#include <cstdint>

namespace z7::logger {

bool ParseWholeInt(std::string_view text, long long& value) {
  // from_chars takes a minus but not a plus, so the plus is removed here; "+-5" must then be
  // refused by hand.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

std::map<std::string, int> ParseComponentLevels(std::string_view content) {
  std::map<std::string, int> levels;
  size_t start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = content.substr(start, end - start);
    // After the last line this passes content.size() and ends the loop.
    start = end + 1;

    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) continue;
    long long level = 0;
    // The range check comes before the cast, which would otherwise change a value too large for
    // int.
    if (!ParseWholeInt(line.substr(eq + 1), level) || level < INT32_MIN || level > INT32_MAX) continue;
    levels[std::string(line.substr(0, eq))] = static_cast<int>(level);
  }
  return levels;
}

}  // namespace z7::logger
