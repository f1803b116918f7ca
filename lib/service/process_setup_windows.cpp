#include "lib/service/process_setup.h"

namespace z7::service {

logger::Logger& SetUpProcess() { return logger::NewWithPath("", ""); }

}  // namespace z7::service
