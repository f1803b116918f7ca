// The lib_utils component logger.
#pragma once

#include "lib/logger/logger.h"

namespace z7::utils {

logger::Logger& Log();

}  // namespace z7::utils
