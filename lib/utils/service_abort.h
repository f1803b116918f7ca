// The service abort signal as the agent's loops see it.
#pragma once

#include "lib/base/error.h"
#include "lib/base/signal.h"

namespace z7::utils {

// True once the service's stop has fired the abort signal; never blocks.
inline bool IsServiceAborted() { return base::ServiceAbortSignal().Fired(); }

// Returned by operations that gave up because the service is stopping.
const base::Error& ErrServiceAborted();

}  // namespace z7::utils
