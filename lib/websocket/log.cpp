/*
 * Gives the package one logger, looked up on first use and kept by reference.
 */
#include "lib/websocket/log.h"

namespace z7::websocket {

logger::Logger& Log() {
  static logger::Logger& log = logger::NewWithPath("lib_websocket", "");
  return log;
}

}  // namespace z7::websocket
