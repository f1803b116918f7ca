// The service account velmz7iaaccount: the local account that is granted access to the
// verifier store. It is a system account with no home and no login shell.
#pragma once

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::tools {

// Creates the account with useradd under the system root when etc/passwd lacks it; true when
// it was created, false when it was already there.
base::Result<bool> EnsureServiceAccount(const utils::SystemRoot& root);

}  // namespace z7::tools
