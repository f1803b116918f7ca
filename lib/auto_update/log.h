// The lib_auto_update component logger.
#pragma once

#include "lib/logger/logger.h"

namespace z7::auto_update {

logger::Logger& Log();

}  // namespace z7::auto_update
