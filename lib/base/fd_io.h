// Reading and writing whole files and buffers, through short reads and writes and
// interruptions.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::base {

// Writes every byte; returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view bytes);

// Reads the whole file; errors name the operation and the path ("open <path>: ...").
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace z7::base
