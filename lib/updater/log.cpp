/*
 * Creates the component's logger on first use and returns that one afterwards.
 */
#include "lib/updater/log.h"

namespace z7::updater {

logger::Logger& Log() {
  static logger::Logger& log = logger::NewWithPath("lib_updater", "");
  return log;
}

}  // namespace z7::updater
