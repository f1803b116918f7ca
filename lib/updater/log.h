// The lib_updater component logger.
#pragma once

#include "lib/logger/logger.h"

namespace z7::updater {

logger::Logger& Log();

}  // namespace z7::updater
