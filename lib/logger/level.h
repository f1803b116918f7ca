// Log levels, most severe first. A logger set to level n writes entries of level n and the
// more severe ones; the numbers are those of component.debug.
#pragma once

#include <string_view>

namespace z7::logger {

enum class Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

inline constexpr int kDefaultLevel = static_cast<int>(Level::kInfo);

constexpr std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

}  // namespace z7::logger
