/*
 * Creates one logger on first use and returns it ever after.
 */
#include "lib/system/log.h"

namespace z7::system {

logger::Logger& Log() {
  static logger::Logger& log = logger::NewWithPath("lib_system", "");
  return log;
}

}  // namespace z7::system
