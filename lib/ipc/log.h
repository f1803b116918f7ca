// The lib_ipc component logger.
#pragma once

#include "lib/logger/logger.h"

namespace z7::ipc {

logger::Logger& Log();

}  // namespace z7::ipc
