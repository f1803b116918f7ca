// The agent's process from its start to its exit status: the platform's set-up, then the
// program under the platform's service host until it stops.
#pragma once

#include "lib/base/clock.h"

namespace z7::service {

// Exit status 1 means the service could not start, 2 that it could not stop. Threads still
// running after the bounded stop are abandoned: the process then ends here, at once.
// `clock` paces the agent's own waits; the agent runs on real time.
int RunAgent(base::Clock clock);

}  // namespace z7::service
