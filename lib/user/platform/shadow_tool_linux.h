// Runs one shadow-utils program (usermod, useradd, userdel, chpasswd) against a system root,
// as a child process with an argument vector, never through a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::user::platform {

// Where the tools are looked for unless the platform is told otherwise.
inline constexpr std::string_view kDefaultToolDir = "/usr/sbin";

// Runs `<tool_dir>/<tool> [--prefix <root>] <args...>` (chpasswd: `--root <root>`; neither
// when the root is "/") with
// `input` on its standard input and waits for it. A tool that cannot be started, exits
// non-zero or dies fails with an error naming the command line and carrying the exit status
// and the tool's standard error; the exit status is also kept in `exit_status` when the
// caller asks for it. Secrets go in `input`, never in `args`.
base::Result<void> RunShadowTool(const utils::SystemRoot& root, const std::string& tool_dir, std::string_view tool,
                                 const std::vector<std::string>& args, std::string_view input = {},
                                 int* exit_status = nullptr);

}  // namespace z7::user::platform
