/*
 * Hands out the component's one logger, obtained on first use.
 */
#include "lib/quit_manager/log.h"

namespace z7::quit_manager {

logger::Logger& Log() {
  static logger::Logger& log = logger::NewWithPath("lib_quit_manager", "");
  return log;
}

}  // namespace z7::quit_manager
