// The root filesystem's entry of /proc/self/mountinfo.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::system {

struct MountEntry {
  std::string dev;  // "major:minor" of the filesystem's device
  std::string mount_point;
  std::string fs_type;
  std::string source;
};

// The entry mounted last on "/", the one that is visible. A line without the fields the
// kernel always writes fails the whole parse: a cut file cannot be trusted to name the root.
base::Result<MountEntry> RootMount(std::string_view mountinfo, std::string_view path);

}  // namespace z7::system
