// pam_velmz7ia.so in a real PAM stack: the example stack of deploy/pam.d, run by pamtester
// under libpam_wrapper from a folder of the test, with pam_matrix standing in for pam_unix
// (it serves the local accounts of a password file of the test). The agent is the real
// socket server and handshake in this process.
#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/child_process.h"
#include "lib/ipc/handler/sign_in_client_testing.h"
#include "test/support/build_tree.h"
#include "test/support/temp_root.h"
#include "tools/signin/client/test_agent.h"

namespace z7::signin {
namespace {

using namespace std::chrono_literals;
using ipc::handler::testing::MakeUser;

constexpr std::string_view kPassword = "correct horse battery staple";
constexpr const char* kService = "velmz7ia";

struct PamRun {
  int status = -1;
  std::string stderr_text;
};

class PamStackTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The example stack with this build's module and pam_matrix for pam_unix.
    std::string stack = z7::testing::ReadFile(z7::testing::InBuildTree(Z7_PAM_STACK_PATH));
    ASSERT_FALSE(stack.empty());
    stack = std::regex_replace(stack, std::regex(R"(\bpam_velmz7ia\.so)"),
                               z7::testing::InBuildTree(Z7_PAM_MODULE_PATH) + " timeout=2");
    stack = std::regex_replace(stack, std::regex(R"(\bpam_unix\.so[^\n]*)"),
                               "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=" + root_.Path("passdb"));
    root_.Write("pam.d/" + std::string(kService), stack);
    // Directory users have local accounts too (the agent takes them over), whose local
    // passwords do not count while the agent answers.
    root_.Write("passdb",
                "localbob:local-secret:velmz7ia\nguest:guest-secret:velmz7ia\n"
                "alice:alice-local:velmz7ia\ndora:dora-local:velmz7ia\npaul:paul-local:velmz7ia\n"
                "Alice:Alice-local:velmz7ia\n");
    // The PC's accounts: "Alice" is another person, whose name differs from alice's only in case.
    root_.Write("etc/passwd",
                "root:x:0:0:root:/root:/bin/bash\nalice:x:1001:1001::/home/alice:/bin/sh\n"
                "dora:x:1002:1002::/home/dora:/bin/sh\npaul:x:1003:1003::/home/paul:/bin/sh\n"
                "localbob:x:1004:1004::/home/localbob:/bin/sh\nAlice:x:1005:1005::/home/Alice:/bin/sh\n");

    agent_.Store(MakeUser("alice", kPassword));
    agent_.Store(MakeUser("dora", kPassword, "0d0a", "Disabled"));
    agent_.Store(MakeUser("paul", kPassword, "0b0a", "PasswordExpired"));
  }

  // pamtester for the user and operations, the password on its standard input.
  PamRun Pam(const std::string& user, const std::string& password, std::vector<std::string> operations = {"authenticate"}) {
    setenv("LD_PRELOAD", "libpam_wrapper.so", 1);
    setenv("PAM_WRAPPER", "1", 1);
    setenv("PAM_WRAPPER_SERVICE_DIR", root_.Path("pam.d").c_str(), 1);
    base::Command command{"/usr/bin/pamtester", {"pamtester", kService, user}};
    command.argv.insert(command.argv.end(), operations.begin(), operations.end());
    PamRun run;
    // Twice: pam_matrix, unlike pam_unix with try_first_pass, asks again for a name that the
    // module handed on.
    auto ran = base::RunChild(command, password + "\n" + password + "\n", &run.status);
    unsetenv("LD_PRELOAD");
    if (!ran) run.stderr_text = ran.error().message();
    return run;
  }

  z7::testing::TempRoot root_;
  testing::TestAgent agent_{root_};
};

TEST_F(PamStackTest, OfflineDirectoryUsersSignInAndOthersGoToTheNextModule) {
  agent_.Start();
  struct Case {
    const char* what;
    std::string user;
    std::string password;
    std::vector<std::string> operations;
    bool accepted;
    std::string says;
    std::string never_says = "directory";  // nothing about the account's state before a proven password
  };
  const Case cases[] = {
      {"directory user, right password", "alice", std::string(kPassword), {"authenticate", "acct_mgmt"}, true, ""},
      {"directory user, wrong password", "alice", "wrong", {"authenticate"}, false, "Authentication failure"},
      {"directory user, local password", "alice", "alice-local", {"authenticate"}, false, "Authentication failure"},
      {"directory user, empty password", "alice", "", {"authenticate"}, false, "Authentication failure"},
      {"disabled directory user", "dora", std::string(kPassword), {"authenticate"}, false, "Authentication failure"},
      {"disabled directory user, wrong password", "dora", "wrong", {"authenticate"}, false, "Authentication failure"},
      {"expired directory password", "paul", std::string(kPassword), {"authenticate"}, false,
       "Authentication failure"},
      {"disabled user's account", "dora", "", {"acct_mgmt"}, false, "Your directory account is disabled.", "\x01"},
      {"another person's account, alice's password", "Alice", std::string(kPassword), {"authenticate"}, false,
       "Authentication failure"},
      {"another person's account, her own password", "Alice", "Alice-local", {"authenticate", "acct_mgmt"}, true, ""},
      {"local user the agent does not know", "localbob", "local-secret", {"authenticate", "acct_mgmt"}, true, ""},
      {"local user, wrong password", "localbob", std::string(kPassword), {"authenticate"}, false, ""},
      {"forbidden name served locally", "guest", "guest-secret", {"authenticate"}, true, ""},
      {"known to nobody", "nobody", std::string(kPassword), {"authenticate"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    const PamRun run = Pam(c.user, c.password, c.operations);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status == 0, c.accepted) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find(c.says), std::string::npos) << run.stderr_text;
    EXPECT_EQ(run.stderr_text.find(c.never_says), std::string::npos) << run.stderr_text;
    // A refused password costs the caller PAM's failure delay (2 s, less libpam's random part).
    if (!c.accepted && c.operations == std::vector<std::string>{"authenticate"}) EXPECT_GE(took, 1s);
  }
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

}  // namespace
}  // namespace z7::signin
