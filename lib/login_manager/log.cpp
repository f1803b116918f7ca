/*
 * Creates the component's logger on the first call and then reuses it.
 */
#include "lib/login_manager/log.h"

namespace z7::login_manager {

logger::Logger& Log() {
  static logger::Logger& log = logger::NewWithPath("lib_login_manager", "");
  return log;
}

}  // namespace z7::login_manager
