// Turns one log entry into its text line: time, level, msg, func and file as key=value
// fields, values bare or quoted.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/logger/level.h"

namespace z7::logger {

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view message;
  std::string_view function;  // as the compiler names it (std::source_location::function_name)
  std::string_view file;      // path of the caller's source file
  unsigned line;
};

// The whole line, ended by a line feed.
std::string FormatLine(const Entry& entry);

// A value as written in a line: bare when it holds only ASCII letters, digits and
// -._/@^+, otherwise double-quoted with backslash escapes.
std::string FormatValue(std::string_view value);

// Local time in RFC 3339 form with seconds and the UTC offset ("Z" for UTC).
std::string FormatRfc3339(std::chrono::system_clock::time_point time);

// The short name of a function from its compiler-given signature: the unqualified name,
// without return type, parameters or template arguments; "lambda" for a lambda.
std::string ShortFunctionName(std::string_view signature);

}  // namespace z7::logger
