// The journal's native encoding of an entry; sending it is the platform file's job.
#include "lib/logger/journal.h"

#include <cstdint>

namespace z7::logger {
namespace {

// syslog's priorities, which the journal keeps: 2 critical, 3 error, 4 warning.
int Priority(Level level) {
  // The result is sent as the PRIORITY field. The default covers warning and the less severe
  // levels, though SendToJournal returns before encoding those.
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
      return 2;
    case Level::kError:
      return 3;
    default:
      return 4;
  }
}

void AppendJournalField(std::string& out, std::string_view key, std::string_view value) {
  // A newline ends a field in the KEY=value form, so a value containing one needs the form with a
  // length.
  if (value.find('\n') == std::string_view::npos) {
    out.append(key).append("=").append(value).append("\n");
    return;
  }
  out.append(key).append("\n");
  std::uint64_t size = value.size();
  // Shifting gives the low byte first whatever the machine's own byte order: a 9-byte value is
  // preceded by 09 and seven zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  out.append(value).append("\n");
}

}  // namespace

std::string EncodeJournalEntry(Level level, std::string_view identifier, std::string_view component,
                               std::string_view message, const std::source_location& where) {
  std::string out;
  AppendJournalField(out, "PRIORITY", std::to_string(Priority(level)));
  AppendJournalField(out, "SYSLOG_IDENTIFIER", identifier);
  // An entry without a component has no COMPONENT field at all, rather than an empty one.
  if (!component.empty()) AppendJournalField(out, "COMPONENT", component);
  AppendJournalField(out, "MESSAGE", message);
  AppendJournalField(out, "CODE_FILE", where.file_name());
  AppendJournalField(out, "CODE_LINE", std::to_string(where.line()));
  AppendJournalField(out, "CODE_FUNC", where.function_name());
  return out;
}

}  // namespace z7::logger
