// The lib_crypto component logger.
#pragma once

#include "lib/logger/logger.h"

namespace z7::crypto {

logger::Logger& Log();

}  // namespace z7::crypto
