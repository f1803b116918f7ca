/*
 * Reads the module's arguments in order into ModuleOptions; a later valid value replaces an
 * earlier one, and an argument that cannot be used is kept in unknown instead of failing the
 * parse.
 */
#include "tools/signin/pam/module_options.h"

#include <charconv>
#include <string_view>

namespace z7::signin::pam {

ModuleOptions ParseModuleOptions(int argc, const char** argv) {
  ModuleOptions options;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "debug") {
      options.debug = true;
    } else if (arg == "nullok") {
      options.nullok = true;
    } else if (arg.starts_with("timeout=")) {
      const std::string_view value = arg.substr(8);
      unsigned seconds = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // The number must fill the whole value: "15" passes, while "15s", "0", "301" and an empty
      // value go to unknown.
      if (ec == std::errc() && end == value.data() + value.size() && seconds >= 1 && seconds <= 300) {
        options.timeout = std::chrono::seconds(seconds);
      } else {
        options.unknown.emplace_back(arg);
      }
    } else if (arg.starts_with("socket=") && arg.size() > 7 && arg[7] == '/') {
      options.socket_path = arg.substr(7);
    } else {
      options.unknown.emplace_back(arg);
    }
  }
  return options;
}

}  // namespace z7::signin::pam
