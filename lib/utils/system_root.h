// The system root: every file of the operating system that the agent reads or writes lives
// under it. It is the directory named by VELMZ7IA_ROOT, or "/" when that is unset or empty,
// so that tests and demos can run the agent against a tree of their own.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::utils {

inline constexpr const char* kSystemRootVariable = "VELMZ7IA_ROOT";

// The absolute root directory, without a trailing slash unless it is "/".
base::Result<std::string> SystemRoot();

// The root joined with a path relative to it ("etc/machine-id").
base::Result<std::string> RootPath(std::string_view relative);

}  // namespace z7::utils
