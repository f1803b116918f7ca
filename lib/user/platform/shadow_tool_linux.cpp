/*
 * Builds the command line of one account tool and runs it through RunChild, adding the option that
 * points the tool at another root when needed.
 */
#include "lib/user/platform/shadow_tool_linux.h"

#include "lib/base/child_process.h"
#include "lib/utils/system_root.h"

namespace z7::user::platform {

base::Result<void> RunShadowTool(const utils::SystemRoot& root, const std::string& tool_dir, std::string_view tool,
                                 const std::vector<std::string>& args, std::string_view input, int* exit_status) {
  base::Command command{tool_dir + "/" + std::string(tool), {std::string(tool)}};
  // The root option goes before the caller's arguments: usermod with {"-L", "bob"} and root
  // "/mnt/a" runs as "usermod --prefix /mnt/a -L bob".
  if (root.dir() != "/") {
    // chpasswd has no --prefix; it reaches another root's files by changing into it.
    command.argv.push_back(tool == "chpasswd" ? "--root" : "--prefix");
    command.argv.push_back(root.dir());
  }
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  return base::RunChild(command, input, exit_status);
}

}  // namespace z7::user::platform
