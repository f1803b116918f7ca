/*
 * Builds a command's display text without quoting, so an argument holding spaces reads as several.
 */
#include "lib/base/child_process.h"

namespace z7::base {

std::string CommandLine(const Command& command) {
  std::string text;
  for (const auto& arg : command.argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

}  // namespace z7::base
