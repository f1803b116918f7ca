// Errors of the account operations that callers compare by identity.
#pragma once

#include "lib/base/error.h"

namespace z7::user {

// Rename found the target name taken; ForceRename moves the other account aside on it.
const base::Error& ErrUserExistsWhileRename();
// A log-off that was already done or under way; callers treat a wrapped form as harmless.
const base::Error& ErrDupLogout();
// End marker of the account enumeration inside List; never leaves List.
const base::Error& ErrUserEnumDone();

}  // namespace z7::user
