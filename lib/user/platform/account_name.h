// Checks of the texts handed to the account tools, so that none of them can be taken for an
// option or break a colon-separated account file.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace z7::user::platform {

// A portable account name: 1 to 32 bytes of ASCII letters, digits, '.', '_', '-' and a final
// '$', not starting with '-' and not "." or "..".
base::Result<void> CheckAccountName(std::string_view name);

// A full name fit for the comment field: no colon, no control character, valid UTF-8.
base::Result<void> CheckFullName(std::string_view full_name);

}  // namespace z7::user::platform
