// What the agent's process sets up before anything else, on each platform.
#pragma once

#include "lib/base/error.h"
#include "lib/logger/logger.h"
#include "lib/utils/system_root.h"

namespace z7::service {

// Prepares the process (descriptors, file modes, where logs go) and returns its logger. `root`
// is the system root the process runs on, or why it could not be resolved.
logger::Logger& SetUpProcess(const base::Result<utils::SystemRoot>& root);

}  // namespace z7::service
