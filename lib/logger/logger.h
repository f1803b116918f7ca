// Component loggers. Every package has one, named lib_<package>; they all write the same line
// format, first to the standard output and, once the service has found its data folder, to
// the rotating service log.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "lib/logger/level.h"
#include "lib/logger/line_budget.h"

namespace z7::logger {

// Where a logger's finished lines go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// A format string together with the place it was written, so that every log call reports
// its caller without a macro.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& text, std::source_location where = std::source_location::current())
      : format(text), where(where) {}
  fmt::format_string<Args...> format;
  std::source_location where;
};

class Logger {
 public:
  // `component` names the logger's entries in the journal (see journal.h).
  explicit Logger(std::shared_ptr<Sink> sink, std::string component = {});

  template <typename... Args>
  void Panic(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Logf(Level::kPanic, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Fatal(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Logf(Level::kFatal, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Logf(Level::kError, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Logf(Level::kWarning, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Logf(Level::kInfo, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Logf(Level::kDebug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Trace(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Logf(Level::kTrace, f, std::forward<Args>(args)...);
  }

  bool Enabled(Level level) const { return static_cast<int>(level) <= level_.load(std::memory_order_relaxed); }
  int level() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  // A new destination starts with a fresh line budget.
  void SetSink(std::shared_ptr<Sink> sink);

  // Writes one entry with an already built message, unless its place in the code has written
  // its lines of this second already (LineBudget).
  void Log(Level level, const std::source_location& where, std::string_view message);

 private:
  template <typename... Args>
  void Logf(Level level, const FormatAt<std::type_identity_t<Args>...>& f, Args&&... args) {
    if (!Enabled(level) || LeftOutUnformatted(level, f.where)) return;
    Log(level, f.where, fmt::format(f.format, std::forward<Args>(args)...));
  }
  // Whether the line is left out for its place before its text is made (LineBudget).
  bool LeftOutUnformatted(Level level, const std::source_location& where);

  std::atomic<int> level_{kDefaultLevel};
  LineBudget budget_;
  std::mutex mu_;  // serialises this logger's entries
  std::shared_ptr<Sink> sink_;
  const std::string component_;
};

// Creates the logger of a component, at level info, writing to the standard output; it is
// registered so that ResetLogPathAndLogLevel reaches it. Created after that call, it takes
// the settings of that call at once. The logger lives for the rest of the process.
Logger& NewWithPath(std::string_view component, std::string_view path);

// Applies component.debug (missing or unreadable: every component at info) and sends every
// registered logger to the rotating log file at log_path (or to its own path, if it has one).
void ResetLogPathAndLogLevel(const std::string& log_path, const std::string& level_path);

}  // namespace z7::logger
