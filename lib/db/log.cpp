/*
 * Creates the logger on first use and returns it thereafter.
 */
#include "lib/db/log.h"

namespace z7::db {

logger::Logger& Log() {
  static logger::Logger& log = logger::NewWithPath("lib_db", "");
  return log;
}

}  // namespace z7::db
