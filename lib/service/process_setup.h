// What the agent's process sets up before anything else, on each platform.
#pragma once

#include "lib/logger/logger.h"

namespace z7::service {

// Prepares the process (descriptors, file modes, where logs go) and returns its logger.
logger::Logger& SetUpProcess();

}  // namespace z7::service
