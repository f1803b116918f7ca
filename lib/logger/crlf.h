// Line-end conversion for the log file: every line feed is written as CR LF.
#pragma once

#include <string>
#include <string_view>

namespace z7::logger {

// Copies the text with every LF (0x0A) written as CR LF, also one already preceded by CR.
std::string ToCRLF(std::string_view text);

}  // namespace z7::logger
