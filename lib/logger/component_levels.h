// Reading component.debug: "component=level" lines that set a component's log level.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace z7::logger {

// Levels by component name. Lines are separated by LF; a line counts only when it splits at
// "=" into exactly two parts and the second is a whole decimal integer. A later line for the
// same component wins.
std::map<std::string, int> ParseComponentLevels(std::string_view content);

// Strict whole-string decimal integer: optional sign, digits only, no spaces or line ends.
bool ParseWholeInt(std::string_view text, long long& value);

}  // namespace z7::logger
