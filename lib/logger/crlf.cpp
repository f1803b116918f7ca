/*
 * Converts line ends in one pass over the bytes, keeping no state between calls.
 */
#include "lib/logger/crlf.h"

namespace z7::logger {

std::string ToCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace z7::logger
