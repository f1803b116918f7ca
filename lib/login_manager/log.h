// The lib_login_manager component logger.
#pragma once

#include "lib/logger/logger.h"

namespace z7::login_manager {

logger::Logger& Log();

}  // namespace z7::login_manager
