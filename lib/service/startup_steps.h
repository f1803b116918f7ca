// The start-up steps that other packages supply. Each is one call here so that the start-up
// sequence reads in order; a step that is not built into the agent yet does nothing and
// reports what the real step reports when there is nothing to do.
#pragma once

#include "lib/base/error.h"

namespace z7::service::steps {

// Brings the stored configuration up to the current layout.
base::Result<void> RunConfigMigrations();
// Derives or loads the device key-encryption key.
base::Result<void> InitDeviceKey();
base::Result<void> InitRandomKeyStore();
base::Result<void> InitActivityCache();
// Compares the device signature with the stored one; true when it changed.
base::Result<bool> CheckDeviceSignature();
// Records that the PC is to be handed back to its local administrators and its stores wiped;
// before the status that calls for it is stored.
void RecordHandBack();
// Runs what the record says is still due of a hand-back (re-enabling the local administrators,
// destroying the verifier store, deleting every user from the random-key store); true when
// nothing is left due.
bool FinishHandBack();
// Records an agent-upgrade activity when the stored agent version differs.
void RecordAgentUpgrade();

}  // namespace z7::service::steps
