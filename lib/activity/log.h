// The lib_activity_service component logger.
#pragma once

#include "lib/logger/logger.h"

namespace z7::activity {

logger::Logger& Log();

}  // namespace z7::activity
