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
// The name is root's or a system account's: no directory user owns, renames or signs in to it.
const base::Error& ErrSystemAccount();
// Several local accounts bear the name when case is ignored: none of them is managed.
const base::Error& ErrAmbiguousAccount();

}  // namespace z7::user
