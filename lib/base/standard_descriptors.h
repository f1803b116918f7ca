// Descriptors 0, 1 and 2 of a process started with some of them closed.
#pragma once

#include "lib/base/error.h"

namespace z7::base {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file the
// process opens later takes one of them and receives what is meant for standard input,
// output or error. Call it first, before anything else opens a file.
Result<void> HoldStandardDescriptors();

}  // namespace z7::base
