// Opening the verifier store at the start of a cloud session, rebuilding it empty when it
// cannot be opened.
#pragma once

#include "lib/base/error.h"
#include "lib/service/process_parts.h"

namespace z7::service {

// Opens the process's verifier store keyed with the device random key (opened with the master
// key), after bringing its layout up to date. A store that fails to open is deleted and created
// again once.
base::Result<void> initializeVerifierDb(const ProcessParts& process);

}  // namespace z7::service
