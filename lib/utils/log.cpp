/*
 * Fetches the logger on the first call and reuses that reference.
 */
#include "lib/utils/log.h"

namespace z7::utils {

logger::Logger& Log() {
  static logger::Logger& log = logger::NewWithPath("lib_utils", "");
  return log;
}

}  // namespace z7::utils
