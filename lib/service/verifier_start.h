// Opening the verifier store at the start of a cloud session, rebuilding it empty when it
// cannot be opened.
#pragma once

#include <memory>

#include "lib/base/error.h"
#include "lib/base/signal.h"
#include "lib/crypto/protector.h"
#include "lib/service/process_parts.h"

namespace z7::service {

// The device random key: the random-key store's sealed key, opened with the master key into
// protected memory. Logs the step that failed.
base::Result<std::unique_ptr<crypto::Protector>> OpenDeviceRandomKey(const ProcessParts& process);

// Opens the process's verifier store keyed with the device random key (opened with the master
// key), after bringing its layout up to date. A store that fails to open is deleted and created
// again once, inside the database section unless `abort` (the service's stop) has fired.
base::Result<void> initializeVerifierDb(const ProcessParts& process, const base::Signal& abort);

// At start, before any cloud session: takes the master key's copy at rest, when there is one
// that still opens the device random key, and opens the verifier store with it, so that
// sign-ins are served from the store while the cloud is away. Logs what it did; a failure
// leaves both to the first session, as without a copy.
void RestoreOfflineSignIn(const ProcessParts& process, const base::Signal& abort);

}  // namespace z7::service
