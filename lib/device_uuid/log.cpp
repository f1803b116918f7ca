/*
 * Creates the component's logger on first use and returns the same one from then on.
 */
#include "lib/device_uuid/log.h"

namespace z7::device_uuid {

logger::Logger& Log() {
  static logger::Logger& log = logger::NewWithPath("lib_device_uuid", "");
  return log;
}

}  // namespace z7::device_uuid
