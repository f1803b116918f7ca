// The lib_db component logger.
#pragma once

#include "lib/logger/logger.h"

namespace z7::db {

logger::Logger& Log();

}  // namespace z7::db
