// The agent's version, which the build sets (Z7_AGENT_VERSION): a library of its own, so that a
// build of another number links the same objects with only this one compiled anew.
#include "lib/identity/identity.h"

namespace z7::identity {

const std::string_view kAgentVersion = Z7_AGENT_VERSION;

}  // namespace z7::identity
