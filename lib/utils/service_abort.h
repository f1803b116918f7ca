// The error of an operation that the service's stop cut short.
#pragma once

#include "lib/base/error.h"

namespace z7::utils {

// Returned by operations that gave up because the service is stopping.
const base::Error& ErrServiceAborted();

}  // namespace z7::utils
