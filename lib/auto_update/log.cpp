/*
 * Creates the component's logger on first use and shares it afterwards.
 */
#include "lib/auto_update/log.h"

namespace z7::auto_update {

logger::Logger& Log() {
  static logger::Logger& log = logger::NewWithPath("lib_auto_update", "");
  return log;
}

}  // namespace z7::auto_update
