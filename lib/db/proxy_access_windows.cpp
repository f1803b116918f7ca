// Access for the sign-in component's account and the update diagnostic on Windows: both wait
// for their Windows layer, and say so.
#include "lib/identity/identity.h"
#include "lib/base/win32.h"
#include "lib/db/verifier_db.h"

namespace z7::db {

base::Result<void> applyProxyPermissions(const utils::SystemRoot&, const std::string& path) {
  return base::Unexpected(base::Errorf(
      "unable to grant {} access to '{}' ({})", identity::kServiceAccount, path,
      base::NotYetPorted("the ACL entry of the sign-in account", "SetNamedSecurityInfoW with the account's SID")));
}

base::Result<bool> checkSystemUpgrade(const utils::SystemRoot&) {
  return base::Unexpected(
      base::NotYetPorted("the Windows Update history check", "IUpdateSearcher::QueryHistory over COM"));
}

}  // namespace z7::db
