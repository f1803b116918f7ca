/*
 * Supplies the account files of a simulated PC: one function builds their text, the other writes
 * it below a root folder along with a fixed etc/login.defs.
 */
#include "test/support/local_accounts.h"

#include "test/support/temp_root.h"

namespace z7::testing {

LocalAccounts RootAndServiceAccount() {
  return {.passwd = kRootAndServiceAccountPasswd,
          .shadow = "root:*:19000:0:99999:7:::\n",
          .group = "root:x:0:\nsudo:x:27:\nusers:x:100:\n"};
}

void WriteLocalAccounts(const RootFolder& root, const LocalAccounts& accounts) {
  root.Write("etc/passwd", accounts.passwd);
  root.Write("etc/shadow", accounts.shadow);
  root.Write("etc/group", accounts.group);
  root.Write("etc/login.defs", "UID_MIN\t\t 1000\nUID_MAX\t\t60000\n");
}

}  // namespace z7::testing
