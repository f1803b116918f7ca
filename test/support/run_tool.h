// Test support: runs a companion program to its end under the test's system root and keeps
// what it printed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace z7::testing {

struct ToolRun {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

struct ToolRunOptions {
  std::optional<uid_t> as_user;  // run under this user and group id (needs root)
};

// Runs `program` with `args`, the current environment (VELMZ7IA_ROOT included) and no
// standard input, and waits for it.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args, const ToolRunOptions& options = {});

}  // namespace z7::testing
