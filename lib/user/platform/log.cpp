/*
 * Creates the lib_user_platform logger on the first call and hands out that same reference
 * afterwards.
 */
#include "lib/user/platform/log.h"

namespace z7::user::platform {

logger::Logger& Log() {
  static logger::Logger& log = logger::NewWithPath("lib_user_platform", "");
  return log;
}

}  // namespace z7::user::platform
