/*
 * Builds a log line field by field, passing every value through the same quoting, so text from a
 * message cannot break the line or pass for another field. FormatLine gathers the parts: the time
 * with its local offset, the level, the message, and the function and file names cut to their
 * short forms. The functions share no state; each works on its arguments alone.
 */
#include "lib/logger/line_format.h"

#include <ctime>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/logger/local_time.h"

namespace z7::logger {
namespace {

// Space, '=', ':' and quotes are not in the set, so a value holding one of them gets quoted.
bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Appends the value as a double-quoted string literal: printable text as it is, quotes and
// backslashes escaped, control characters and invalid bytes as escape sequences.
void AppendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // The remaining control characters have no short escape: a NUL byte becomes \x00 and DEL
          // becomes \x7f.
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t code_point = 0;
    const size_t length = base::DecodeUtf8(value, i, code_point);
    // Length 0 means no valid sequence starts here. Only this one byte is escaped, and decoding
    // tries again at the next.
    if (length == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (code_point < 0xA0) {  // C1 control characters
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(code_point));
      i += length;
    } else {
      out.append(value.substr(i, length));
      i += length;
    }
  }
  out.push_back('"');
}

void AppendField(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out.append(key);
  out.push_back('=');
  out += FormatValue(value);
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string FormatValue(std::string_view value) {
  bool bare = true;
  // An empty value passes this test and is written as nothing, without quotes.
  for (unsigned char c : value) bare = bare && IsBareChar(c);
  if (bare) return std::string(value);
  std::string out;
  AppendQuoted(out, value);
  return out;
}

std::string FormatRfc3339(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  const LocalTime local = ToLocalTime(seconds);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local.fields);
  const long offset = local.utc_offset_seconds;
  if (offset == 0) return fmt::format("{}Z", date);
  // The sign is written separately because dividing a negative offset would put a minus in both
  // parts. For -12600 the magnitude 12600 gives 3 hours and 1800 / 60 = 30 minutes: -03:30.
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", date, offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

std::string ShortFunctionName(std::string_view signature) {
  // This comes first because a lambda's signature has its own brackets and parentheses, which the
  // steps below would misread.
  if (signature.find("<lambda") != std::string_view::npos) return "lambda";
  // Drop a template argument listing such as " [with T = int]".
  if (const size_t with = signature.find(" [with "); with != std::string_view::npos) {
    signature = signature.substr(0, with);
  }
  // The name ends where the parameter list starts: the '(' matching the last ')'.
  size_t end = signature.size();
  if (const size_t close = signature.rfind(')'); close != std::string_view::npos) {
    int depth = 0;
    // Scanning backward and counting depth skips parentheses nested in the parameters. Cutting
    // here also drops a trailing "const".
    for (size_t i = close + 1; i-- > 0;) {
      if (signature[i] == ')') ++depth;
      if (signature[i] == '(' && --depth == 0) {
        end = i;
        break;
      }
    }
  }
  std::string_view name = signature.substr(0, end);
  // Drop template arguments of the function itself.
  if (!name.empty() && name.back() == '>') {
    // "T z7::Make<T>" becomes "T z7::Make"; the depth count finds the '<' that opens the outermost
    // list.
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
      if (name[i] == '>') ++depth;
      if (name[i] == '<' && --depth == 0) {
        name = name.substr(0, i);
        break;
      }
    }
  }
  // The unqualified name starts after the last scope separator or the return type.
  int depth = 0;
  // Separators count only at depth 0, so those inside brackets are passed over. "T z7::Make" stops
  // at the second ':' and gives "Make".
  for (size_t i = name.size(); i-- > 0;) {
    const char c = name[i];
    if (c == '>' || c == ')') ++depth;
    if (c == '<' || c == '(') --depth;
    if (depth == 0 && (c == ':' || c == ' ' || c == '*' || c == '&')) return std::string(name.substr(i + 1));
  }
  return std::string(name);
}

std::string FormatLine(const Entry& entry) {
  std::string line;
  AppendField(line, "time", FormatRfc3339(entry.time));
  AppendField(line, "level", LevelWord(entry.level));
  if (!entry.message.empty()) AppendField(line, "msg", entry.message);
  AppendField(line, "func", ShortFunctionName(entry.function));
  // The ':' before the line number means this field is always quoted.
  AppendField(line, "file", fmt::format("{}:{}", BaseName(entry.file), entry.line));
  // The only raw line feed in the line: those inside values were escaped, so one entry stays one
  // line.
  line.push_back('\n');
  return line;
}

}  // namespace z7::logger
