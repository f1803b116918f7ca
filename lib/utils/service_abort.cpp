/*
 * Holds one shared error, built on first use, for callers to match.
 */
#include "lib/utils/service_abort.h"

namespace z7::utils {

const base::Error& ErrServiceAborted() {
  static const base::Error error("service aborted");
  return error;
}

}  // namespace z7::utils
