// The local accounts of a simulated PC, as the files under its etc/ hold them.
#pragma once

#include <string>

#include "test/support/root_folder.h"

namespace z7::testing {

struct LocalAccounts {
  std::string passwd;
  std::string shadow;
  std::string group;
};

// root (locked) and the agent's service account.
LocalAccounts RootAndServiceAccount();

// Writes etc/passwd, etc/shadow and etc/group, and an etc/login.defs that gives directory users
// the uids 1000 to 60000.
void WriteLocalAccounts(const RootFolder& root, const LocalAccounts& accounts);

}  // namespace z7::testing
