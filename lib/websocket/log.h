// The lib_websocket component logger.
#pragma once

#include "lib/logger/logger.h"

namespace z7::websocket {

logger::Logger& Log();

}  // namespace z7::websocket
