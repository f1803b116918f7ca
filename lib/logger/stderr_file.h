// The standard-error file: it catches the process's own standard error (fault reports
// included) and the log writer's reports about its own failures.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::logger {

// Opens (appending, creating with mode 0666) the file, writes the "Init at" banner and makes
// it the process's standard error (descriptor 2).
base::Result<void> InitStdErrFile(const std::string& path);

// Writes the text followed by CR LF to the standard error; errors are ignored.
void WriteStderrFile(std::string_view text);

// The banner's time text: date, time with fractional seconds, UTC offset and zone
// abbreviation, e.g. "2024-01-02 03:04:05.123456789 +0100 CET".
std::string BannerTime(std::chrono::system_clock::time_point time);

}  // namespace z7::logger
