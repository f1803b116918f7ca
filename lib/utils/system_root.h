// The system root: every file of the operating system that the agent reads or writes lives
// under it. The process's root is the directory named by VELMZ7IA_ROOT, or "/" when that is
// unset or empty, so that tests and demos can run the agent against a tree of their own.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::utils {

inline constexpr const char* kSystemRootVariable = "VELMZ7IA_ROOT";

class SystemRoot {
 public:
  // The root the process was started with.
  static base::Result<SystemRoot> FromProcess();
  // The root at `dir`; a relative `dir` is taken from the working directory.
  static base::Result<SystemRoot> At(std::string_view dir);

  // The absolute root directory, without a trailing slash unless it is "/".
  const std::string& dir() const { return dir_; }
  // The root joined with a path relative to it ("etc/machine-id").
  std::string Path(std::string_view relative) const;

 private:
  explicit SystemRoot(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace z7::utils
