// The lib_user component logger.
#pragma once

#include "lib/logger/logger.h"

namespace z7::user {

logger::Logger& Log();

}  // namespace z7::user
