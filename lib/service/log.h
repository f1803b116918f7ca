// The lib_service component logger.
#pragma once

#include "lib/logger/logger.h"

namespace z7::service {

logger::Logger& Log();

}  // namespace z7::service
