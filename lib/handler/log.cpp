/*
 * Creates the component's logger on first use and then reuses it.
 */
#include "lib/handler/log.h"

namespace z7::handler {

logger::Logger& Log() {
  static logger::Logger& log = logger::NewWithPath("lib_handler", "");
  return log;
}

}  // namespace z7::handler
