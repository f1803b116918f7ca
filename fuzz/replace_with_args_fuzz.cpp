// An event template filled with its arguments: the first byte is the number of arguments, the
// next that many lines are the arguments, the rest is the template. With arguments that are not
// empty and hold no digit and no bracket, a filled template keeps no placeholder (an empty one
// may join the text around it into a new one, which the single pass rightly leaves alone).
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_root.h"
#include "lib/activity/events.h"

namespace {

bool HasPlaceholder(std::string_view text) {
  for (size_t open = text.find('['); open != std::string_view::npos; open = text.find('[', open + 1)) {
    size_t close = open + 1;
    while (close < text.size() && text[close] >= '0' && text[close] <= '9') ++close;
    if (close > open + 1 && close < text.size() && text[close] == ']') return true;
  }
  return false;
}

bool Inert(const std::string& arg) {
  return !arg.empty() &&
         std::none_of(arg.begin(), arg.end(), [](char c) { return (c >= '0' && c <= '9') || c == '[' || c == ']'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = z7::fuzz::AsText(data + 1, size - 1);
  std::vector<std::string> args;
  for (int count = data[0] % 8; count > 0 && !rest.empty(); --count) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    args.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  auto filled = z7::activity::replaceWithArgs(rest, args);
  if (!filled) {
    if (!HasPlaceholder(rest)) std::abort();  // only a placeholder can fail
    return 0;
  }
  if (std::all_of(args.begin(), args.end(), Inert) && HasPlaceholder(*filled)) std::abort();
  return 0;
}
