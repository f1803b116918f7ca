/*
 * On Windows the set-up only makes the logger; the root is ignored.
 */
#include "lib/service/process_setup.h"

namespace z7::service {

logger::Logger& SetUpProcess(const base::Result<utils::SystemRoot>&) { return logger::NewWithPath("", ""); }

}  // namespace z7::service
