// The lib_quit_manager component logger.
#pragma once

#include "lib/logger/logger.h"

namespace z7::quit_manager {

logger::Logger& Log();

}  // namespace z7::quit_manager
