/*
 * Compares account names by the shared folded rule, needing no account platform.
 */
#include "lib/user/platform/unavailable_accounts.h"

#include "lib/user/platform/names.h"

namespace z7::user::platform {

bool UnavailableAccounts::SameUsername(std::string_view a, std::string_view b) { return SameUsernameFolded(a, b); }

}  // namespace z7::user::platform
