// Reading a file of the operating system under the system root.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::system {

struct RootFile {
  std::string path;  // the full path, for messages
  std::string content;
};

// The file `relative` to the system root; errors name the full path and the cause.
base::Result<RootFile> ReadRootFile(const utils::SystemRoot& root, std::string_view relative);

}  // namespace z7::system
