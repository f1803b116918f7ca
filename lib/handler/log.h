// The lib_handler component logger, shared by every cloud message handler.
#pragma once

#include "lib/logger/logger.h"

namespace z7::handler {

logger::Logger& Log();

}  // namespace z7::handler
