// The lib_system component logger.
#pragma once

#include "lib/logger/logger.h"

namespace z7::system {

logger::Logger& Log();

}  // namespace z7::system
