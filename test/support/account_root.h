// Test support: a temporary system root with account files (passwd, shadow, group, gshadow,
// login.defs) laid out as a small Linux machine has them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/system_root.h"
#include "test/support/temp_root.h"

namespace z7::testing {

struct TestAccount {
  std::string name;
  int uid = 1000;
  std::string password = "$6$salt$hash";  // "!..." for a locked account
  std::string gecos;
};

struct TestGroup {
  std::string name;
  int gid = 0;
  std::vector<std::string> members;
};

class AccountRoot {
 public:
  // Writes the files; root (uid 0) and a system account "daemon" (uid 1) are always there.
  AccountRoot(const std::vector<TestAccount>& accounts, const std::vector<TestGroup>& groups);

  // Every account file, to see that a failed change left them as they were.
  std::string Snapshot() const;
  // The line of `name` in an account file ("etc/passwd"), or empty.
  std::string Line(std::string_view file, std::string_view name) const;
  const z7::testing::TempRoot& root() const { return root_; }
  // The same root, as the account platform is given it.
  utils::SystemRoot system() const { return utils::SystemRoot::At(root_.path()).value(); }

 private:
  z7::testing::TempRoot root_;
};

}  // namespace z7::testing
