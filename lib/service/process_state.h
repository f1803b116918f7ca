// What one run of the agent hands down to everything it starts: the signal that stops it, the
// clock its own waits run on and the objects that keep its state. main makes one for the
// process; a test makes one per case.
#pragma once

#include "lib/base/clock.h"
#include "lib/base/signal.h"
#include "lib/service/process_parts.h"

namespace z7::service {

struct ProcessState {
  // Fired once, when the service stops. In the agent this is the process-wide abort signal,
  // which the account and store sections also watch.
  base::Signal& abort;
  base::Clock clock;
  ProcessParts parts;
};

}  // namespace z7::service
