/*
 * Creates the logger on the first call; a function-local static is initialised once even when
 * connection tasks race.
 */
#include "lib/ipc/log.h"

namespace z7::ipc {

logger::Logger& Log() {
  static logger::Logger& log = logger::NewWithPath("lib_ipc", "");
  return log;
}

}  // namespace z7::ipc
