// Local accounts by name and by id, as the file-protection steps name them: the passwd file
// of the system root (the counterpart of looking an account's SID up by name and back).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::crypto {

// The uid of the named account of the system under `root`; an error names the account and the
// passwd file.
base::Result<uid_t> LookupAccountUid(const utils::SystemRoot& root, std::string_view account);
// The name of the account with this uid on the system under `root`.
base::Result<std::string> LookupAccountName(const utils::SystemRoot& root, uid_t uid);

}  // namespace z7::crypto
