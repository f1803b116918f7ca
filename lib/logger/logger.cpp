#include "lib/logger/logger.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "lib/base/fd_io.h"
#include "lib/logger/component_levels.h"
#include "lib/logger/crlf.h"
#include "lib/logger/error_report.h"
#include "lib/logger/journal.h"
#include "lib/logger/line_format.h"
#include "lib/logger/rotate_log_writer.h"

namespace z7::logger {
namespace {

class StdoutSink : public Sink {
 public:
  void Write(std::string_view line) override { (void)base::WriteAll(STDOUT_FILENO, line); }
};

// The log file: lines converted to CR LF and written in one piece each, so an entry is never
// split across a rotation. A failed write loses the entry; the writer has already reported it.
class RotatingFileSink : public Sink {
 public:
  explicit RotatingFileSink(std::shared_ptr<RotateLogWriter> writer) : writer_(std::move(writer)) {}
  void Write(std::string_view line) override { (void)writer_->Write(ToCRLF(line)); }

 private:
  std::shared_ptr<RotateLogWriter> writer_;
};

struct CLogger {
  std::unique_ptr<Logger> log;
  std::string component;
  std::string own_path;  // the file it was made with; empty: the service log of the last reset
};

struct Settings {
  std::map<std::string, int> levels;
  std::string log_path;
};

struct Registry {
  std::mutex mu;
  std::vector<CLogger> loggers;            // in creation order
  std::optional<Settings> reset_settings;  // set once ResetLogPathAndLogLevel has run
};

Registry& TheRegistry() {
  static auto* registry = new Registry();  // loggers outlive every thread that may log
  return *registry;
}

void Apply(CLogger& logger, const Settings& settings) {
  const auto level = settings.levels.find(logger.component);
  logger.log->SetLevel(level == settings.levels.end() ? kDefaultLevel : level->second);
  const std::string& path = logger.own_path.empty() ? settings.log_path : logger.own_path;
  if (!path.empty()) logger.log->SetSink(std::make_shared<RotatingFileSink>(RotateLogWriterFor(path)));
}

}  // namespace

Logger::Logger(std::shared_ptr<Sink> sink, std::string component)
    : sink_(std::move(sink)), component_(std::move(component)) {}

void Logger::SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
  // What was left out of the old destination is not the new one's to tell.
  budget_.Clear();
}

bool Logger::LeftOutUnformatted(Level level, const std::source_location& where) {
  if (!budget_.LeaveOutAtSpentPlace(where, LineBudget::Clock::now())) return false;
  ErrorReportHook(level);
  return true;
}

void Logger::Log(Level level, const std::source_location& where, std::string_view message) {
  if (!Enabled(level)) return;
  ErrorReportHook(level);
  const LineBudget::Verdict verdict = budget_.Take(where, message, LineBudget::Clock::now());
  if (!verdict.write) return;
  const auto now = std::chrono::system_clock::now();
  std::string line;
  if (verdict.left_out_before > 0) {
    line =
        FormatLine(Entry{now, level, fmt::format("{} more lines of this place were left out", verdict.left_out_before),
                         where.function_name(), where.file_name(), where.line()});
  }
  line += FormatLine(Entry{now, level, message, where.function_name(), where.file_name(), where.line()});
  {
    std::lock_guard lock(mu_);
    sink_->Write(line);
  }
  SendToJournal(level, component_, message, where);
}

Logger& NewWithPath(std::string_view component, std::string_view path) {
  static const auto stdout_sink = std::make_shared<StdoutSink>();
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  CLogger& logger = registry.loggers.emplace_back(CLogger{std::make_unique<Logger>(stdout_sink, std::string(component)),
                                                          std::string(component), std::string(path)});
  if (registry.reset_settings) Apply(logger, *registry.reset_settings);
  return *logger.log;
}

void ResetLogPathAndLogLevel(const std::string& log_path, const std::string& level_path) {
  Settings settings{ParseComponentLevels(base::ReadWholeFile(level_path).value_or("")), log_path};
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  for (CLogger& logger : registry.loggers) Apply(logger, settings);
  registry.reset_settings = std::move(settings);
}

}  // namespace z7::logger
