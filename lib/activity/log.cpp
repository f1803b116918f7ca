/*
 * Obtains the component's logger on the first call and returns the same one afterwards.
 */
#include "lib/activity/log.h"

namespace z7::activity {

logger::Logger& Log() {
  static logger::Logger& log = logger::NewWithPath("lib_activity_service", "");
  return log;
}

}  // namespace z7::activity
