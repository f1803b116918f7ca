// The system the agent's parts run on, as they are given it: the root under which they find
// the operating system's files, and the clock their own waits run on. The process makes one
// where it starts; a test makes one with a root of its own and a fast or manual clock.
#pragma once

#include "lib/base/clock.h"
#include "lib/utils/system_root.h"

namespace z7::utils {

struct Environment {
  SystemRoot root;
  base::Clock clock;
};

}  // namespace z7::utils
