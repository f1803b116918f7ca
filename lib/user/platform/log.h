// The lib_user_platform component logger.
#pragma once

#include "lib/logger/logger.h"

namespace z7::user::platform {

logger::Logger& Log();

}  // namespace z7::user::platform
