/*
 * Creates the lib_user logger on the first call and hands out that same reference afterwards.
 */
#include "lib/user/log.h"

namespace z7::user {

logger::Logger& Log() {
  static logger::Logger& log = logger::NewWithPath("lib_user", "");
  return log;
}

}  // namespace z7::user
