// The lib_device_uuid component logger.
#pragma once

#include "lib/logger/logger.h"

namespace z7::device_uuid {

logger::Logger& Log();

}  // namespace z7::device_uuid
