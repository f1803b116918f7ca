/*
 * Creates the component's logger on the first call and returns that same one afterwards.
 */
#include "lib/service/log.h"

namespace z7::service {

logger::Logger& Log() {
  static logger::Logger& log = logger::NewWithPath("lib_service", "");
  return log;
}

}  // namespace z7::service
