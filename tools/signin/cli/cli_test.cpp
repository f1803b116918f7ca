// velmz7ia-signin as a script runs it: the password on standard input, the outcome in the
// exit status.
#include <gtest/gtest.h>

#include "lib/base/child_process.h"
#include "test/support/sign_in_client.h"
#include "test/support/build_tree.h"
#include "test/support/temp_root.h"
#include "tools/signin/cli/exit_status.h"
#include "test/support/sign_in_test_agent.h"

namespace z7::signin::cli {
namespace {

using testing::MakeUser;

class SignInCliTest : public ::testing::Test {
 public:
  // Runs the built client as a child process with `input` as its standard input, and returns its
  // exit status. The two-second --timeout goes ahead of `args` because the client takes global
  // options only before the command.
  int Run(std::vector<std::string> args, std::string_view input = {}) {
    base::Command command{z7::testing::InBuildTree(Z7_SIGNIN_CLI_PATH), {"velmz7ia-signin", "--timeout", "2"}};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    // No ExitStatus is -1, so a child that leaves this untouched can't pass for an expected
    // outcome.
    int status = -1;
    (void)base::RunChild(command, input, &status);
    return status;
  }

  z7::testing::TempRoot root_;
  // Built from root_, so it must stay declared after it; it is also destroyed first.
  testing::TestAgent agent_{root_};
};

TEST_F(SignInCliTest, ExitStatusesTellScriptsWhatHappened) {
  agent_.Store(MakeUser("alice", "s3cret"));
  agent_.Store(MakeUser("dora", "s3cret", "0d0a", "Disabled"));
  agent_.Start();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
  };
  // The first three rows give the same password ended by LF, CR LF or the end of input, and all
  // must sign in. The 70,000-byte one exceeds kMaxPasswordSize, 65,535, so the read fails and the
  // client exits with kUsage.
  const Case cases[] = {
      {{"sign-in", "alice", "--password-stdin"}, "s3cret\n", kOk},
      {{"sign-in", "alice", "--password-stdin"}, "s3cret\r\n", kOk},
      {{"sign-in", "alice", "--password-stdin"}, "s3cret", kOk},
      {{"sign-in", "alice", "--password-stdin"}, "wrong\n", kWrongPassword},
      {{"sign-in", "dora", "--password-stdin"}, "s3cret\n", kUserNotAllowed},
      {{"sign-in", "guest", "--password-stdin"}, "x\n", kUserUnknown},
      {{"sign-in", "nobody", "--password-stdin"}, "x\n", kDirectoryUnavailable},
      {{"sign-in", "bad\x01name", "--password-stdin"}, "x\n", kUsage},
      {{"sign-in", "alice", "--password-stdin"}, std::string(70'000, 'p'), kUsage},
      {{"ready"}, "", kAgentFailed},  // this agent routes no actions
      {{"set-connected", "maybe"}, "", kUsage},
      {{"check-login", "-1"}, "", kUsage},
      {{"add-activity", "--level", "3"}, "", kUsage},
      {{"frobnicate"}, "", kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args, c.input), c.status);
  }
  // With the agent stopped, the command that succeeded in the first row must now exit with 2.
  agent_.Stop();
  EXPECT_EQ(Run({"sign-in", "alice", "--password-stdin"}, "s3cret\n"), kAgentUnavailable);
}

}  // namespace
}  // namespace z7::signin::cli
