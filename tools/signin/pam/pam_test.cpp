// pam_velmz7ia.so in a real PAM stack (the example stack of deploy/pam.d, pam_matrix standing
// in for pam_unix) against the real socket server and handshake in this process.
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/sign_in_client.h"
#include "test/support/build_tree.h"
#include "test/support/pam_stack.h"
#include "test/support/temp_root.h"
#include "test/support/sign_in_test_agent.h"

namespace z7::signin {
namespace {

using namespace std::chrono_literals;
using testing::MakeUser;

constexpr std::string_view kPassword = "correct horse battery staple";

class PamStackTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The PC's accounts: "Alice" is another person, whose name differs from alice's only in case.
    root_.Write("etc/passwd",
                "root:x:0:0:root:/root:/bin/bash\nalice:x:1001:1001::/home/alice:/bin/sh\n"
                "dora:x:1002:1002::/home/dora:/bin/sh\npaul:x:1003:1003::/home/paul:/bin/sh\n"
                "localbob:x:1004:1004::/home/localbob:/bin/sh\nAlice:x:1005:1005::/home/Alice:/bin/sh\n");

    agent_.Store(MakeUser("alice", kPassword));
    agent_.Store(MakeUser("dora", kPassword, "0d0a", "Disabled"));
    agent_.Store(MakeUser("paul", kPassword, "0b0a", "PasswordExpired"));
  }

  z7::testing::PamRun Pam(const std::string& user, const std::string& password,
                          std::vector<std::string> operations = {"authenticate"}) {
    return stack_.Run(user, password, operations);
  }

  z7::testing::TempRoot root_;
  // Directory users have local accounts too (the agent takes them over), whose local
  // passwords do not count while the agent answers.
  z7::testing::PamStack stack_{root_, z7::testing::InBuildTree(Z7_PAM_STACK_PATH),
                               z7::testing::InBuildTree(Z7_PAM_MODULE_PATH), "timeout=2",
                               "localbob:local-secret:velmz7ia\nguest:guest-secret:velmz7ia\n"
                               "alice:alice-local:velmz7ia\ndora:dora-local:velmz7ia\npaul:paul-local:velmz7ia\n"
                               "Alice:Alice-local:velmz7ia\n"};
  testing::TestAgent agent_{root_};
};

TEST_F(PamStackTest, OfflineDirectoryUsersSignInAndOthersGoToTheNextModule) {
  agent_.Start();
  const z7::testing::PamCase cases[] = {
      {"directory user, right password", "alice", std::string(kPassword), {"authenticate", "acct_mgmt"}, true, ""},
      {"directory user, wrong password", "alice", "wrong", {"authenticate"}, false, "Authentication failure"},
      {"directory user, local password", "alice", "alice-local", {"authenticate"}, false, "Authentication failure"},
      {"directory user, empty password", "alice", "", {"authenticate"}, false, "Authentication failure"},
      {"disabled directory user", "dora", std::string(kPassword), {"authenticate"}, false, "Authentication failure"},
      {"disabled directory user, wrong password", "dora", "wrong", {"authenticate"}, false, "Authentication failure"},
      {"expired directory password", "paul", std::string(kPassword), {"authenticate"}, false, "Authentication failure"},
      {"disabled user's account", "dora", "", {"acct_mgmt"}, false, "Your directory account is disabled.", "\x01"},
      {"another person's account, alice's password",
       "Alice",
       std::string(kPassword),
       {"authenticate"},
       false,
       "Authentication failure"},
      {"another person's account, her own password", "Alice", "Alice-local", {"authenticate", "acct_mgmt"}, true, ""},
      {"local user the agent does not know", "localbob", "local-secret", {"authenticate", "acct_mgmt"}, true, ""},
      {"local user, wrong password", "localbob", std::string(kPassword), {"authenticate"}, false, ""},
      {"forbidden name served locally", "guest", "guest-secret", {"authenticate"}, true, ""},
      {"known to nobody", "nobody", std::string(kPassword), {"authenticate"}, false, ""},
  };
  stack_.ExpectCases(cases);
}

TEST_F(PamStackTest, OnlineTheDirectoryDecides) {
  agent_.GoOnline();
  agent_.Start();
  // The directory has the user (with a newer password than the store's).
  auto alice = std::async(std::launch::async, [&] { return Pam("alice", "new password"); });
  ASSERT_TRUE(agent_.AnswerLookUp(MakeUser("alice", "new password")));
  EXPECT_EQ(alice.get().status, 0);

  // The directory refuses the name: the next module does not know it either.
  auto mallory = std::async(std::launch::async, [&] { return Pam("mallory", std::string(kPassword)); });
  user::UserCtx refused;
  refused.Username = "mallory";
  ASSERT_TRUE(agent_.AnswerLookUp(refused, /*forbidden=*/true));
  EXPECT_NE(mallory.get().status, 0);
}

TEST_F(PamStackTest, WithoutTheAgentLocalUsersStillSignInAndDirectoryUsersAreRefusedPromptly) {
  // No agent listens: the socket is missing.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(Pam("alice", std::string(kPassword)).status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "PAM's failure delay, no wait for an agent";
  EXPECT_EQ(Pam("localbob", "local-secret", {"authenticate", "acct_mgmt"}).status, 0);
}

// After the package is removed the stack still names the module: nobody is locked out, and
// everyone signs in with the local password as before the agent came.
TEST_F(PamStackTest, WithoutTheModuleEveryoneGoesOnToTheLocalPasswords) {
  ASSERT_TRUE(std::filesystem::remove(root_.Path("lib/security/pam_velmz7ia.so")));
  for (const auto& [user, password] :
       {std::pair<std::string, std::string>{"localbob", "local-secret"}, {"alice", "alice-local"}}) {
    const z7::testing::PamRun run = Pam(user, password, {"authenticate", "acct_mgmt"});
    EXPECT_EQ(run.status, 0) << user << ": " << run.stderr_text;
  }
}

}  // namespace
}  // namespace z7::signin
