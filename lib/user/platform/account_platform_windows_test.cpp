// The Windows account platform as the agent gets it: under wine (the Windows stage) every
// operation fails with the reason, names still compare by the folding rules, and netapi32 is
// never called (wine's NetUserSetInfo would end this program).
#include <gtest/gtest.h>

#include "lib/base/win32.h"
#include "lib/user/platform/account_platform.h"

namespace z7::user::platform {
namespace {

TEST(WindowsAccountPlatform, SaysWhyItHasNoAccounts) {
  auto accounts = MakeAccountPlatform(utils::SystemRoot::FromProcess().value());
  const std::string reason = base::WineVersion() ? "local accounts are not available under wine"
                                                 : "the account platform is not yet ported to Windows";
  UserCtx alice;
  alice.Username = "alice";
  const std::vector<std::string> failures = {
      accounts->ListAccounts().error().message(),
      accounts->List().error().message(),
      accounts->IsExists("alice").error().message(),
      accounts->Create(alice, "pw").error().message(),
      accounts->SetEnabled("alice", false).error().message(),
      accounts->Logout("alice").error().message(),
      accounts->Rename("alice", "bob").error().message(),
  };
  for (const auto& failure : failures) EXPECT_EQ(failure.substr(0, reason.size()), reason) << failure;
  EXPECT_TRUE(accounts->SameUsername("ALICE", "alice"));
  EXPECT_FALSE(accounts->SameUsername("alice", "alicia"));
}

}  // namespace
}  // namespace z7::user::platform
