// What one run of the agent hands down to everything it starts: the signal that stops it, the
// system it runs on (its root and the clock of its own waits), the objects that keep its
// state and the way it asks to be started again. main makes one for the process; a test makes one per case.
#pragma once

#include "lib/base/signal.h"
#include "lib/service/process_parts.h"
#include "lib/service/restart_request.h"
#include "lib/utils/environment.h"

namespace z7::service {

struct ProcessState {
  // Fired once, when the service stops. In the agent this is the process-wide abort signal,
  // which the account and store sections also watch.
  base::Signal& abort;
  utils::Environment environment;
  ProcessParts parts;
  // How the agent asks to be started again (its first start, once it has reported the PC).
  RestartRequest restart{};
};

}  // namespace z7::service
