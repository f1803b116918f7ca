/*
 * Creates the lib_crypto logger on the first call and returns that same one afterwards.
 */
#include "lib/crypto/log.h"

namespace z7::crypto {

logger::Logger& Log() {
  static logger::Logger& log = logger::NewWithPath("lib_crypto", "");
  return log;
}

}  // namespace z7::crypto
