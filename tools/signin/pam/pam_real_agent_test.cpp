// pam_velmz7ia.so in a real PAM stack (the example stack, pam_matrix standing in for pam_unix)
// against the agent executable on a simulated PC whose cloud (the test cloud) has sent the
// master key and the status. Once started the agent is taken offline, so that a sign-in is
// answered from its verifier store at once.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/crypto/one_time_code.h"

#include "test/support/sign_in_client.h"
#include "test/support/agent_on_test_cloud.h"
#include "test/support/approved_pc_test.h"
#include "test/support/build_tree.h"
#include "test/support/login_session.h"
#include "test/support/look_alike_names.h"
#include "test/support/pam_stack.h"
#include "test/support/temp_root.h"
#include "tools/signin/client/agent_client.h"

namespace z7::signin {
namespace {

using namespace std::chrono_literals;
using testing::MakeUser;
using z7::testing::PamRun;

constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kBobPassword = "bob's directory password";
constexpr unsigned kAliceUid = 1001;
constexpr unsigned kKateUid = 1006;

class PamOnRealAgentTest : public z7::testing::ApprovedPcTest {
 public:
  void SetUp() override {
    const user::UserCtx users[] = {MakeUser("alice", kPassword), MakeUser("dora", kPassword, "0d0a", "Disabled"),
                                   MakeUser("bob", kBobPassword, "0b0b"), MakeUser("kate", kPassword, "0c0a"),
                                   MakeUser("sam", kPassword, "05a3")};
    pc_.StoreUsers(users);
    // The PC's /run, where every user reaches the agent's socket for everyone.
    std::filesystem::create_directories(pc_.root().Path("run"));
    std::filesystem::permissions(pc_.root().Path("run"), std::filesystem::perms(0755));
  }

  // Starts the agent (for the `starts`-th time) and takes it offline.
  void StartOffline(int starts = 1) {
    pc_.AnswerStartUp();
    pc_.Start();
    ASSERT_TRUE(pc_.LogSaysTimes("Verifier db ready", starts)) << pc_.ServiceLog();
    ASSERT_TRUE(pc_.ServesSignIns(starts)) << pc_.ServiceLog();
    auto client = AgentClient::Connect({pc_.SocketPath(), 10s});
    ASSERT_OK(client);
    ASSERT_OK((*client)->SetConnected(false));
  }

  PamRun Pam(const std::string& user, std::string_view password, std::vector<std::string> operations = {"authenticate"},
             std::optional<unsigned> as_uid = std::nullopt) {
    return stack_.Run(user, std::string(password), operations, as_uid);
  }

  // The command-line client as `uid`, with `password` on its standard input; its exit status.
  int SignInClient(unsigned uid, std::vector<std::string> arguments, std::string_view password = {},
                   std::string* stderr_text = nullptr) {
    arguments.insert(arguments.begin(), cli_);
    return z7::testing::RunAs(uid, std::move(arguments), std::string(password) + "\n", stderr_text);
  }

  z7::testing::AgentOnTestCloud pc_{
      *secrets_,
      *pki_,
      {.passwd = z7::testing::kRootAndServiceAccountPasswd +
                 "alice:x:1001:1001::/home/alice:/bin/sh\ndora:x:1002:1002::/home/dora:/bin/sh\n"
                 "bob:x:1003:1003::/home/bob:/bin/sh\nlocalbob:x:1004:1004::/home/localbob:/bin/sh\n"
                 "Alice:x:1005:1005::/home/Alice:/bin/sh\nkate:x:1006:1006::/home/kate:/bin/sh\n"
                 "sam:x:1007:1007::/home/sam:/bin/sh\n",
       .shadow = "root:*:19000:0:99999:7:::\nvelmz7iaaccount:!:19000::::::\nalice:!:19000:0:99999:7:::\n"
                 "dora:!:19000:0:99999:7:::\nbob:!:19000:0:99999:7:::\nlocalbob:!:19000:0:99999:7:::\n"
                 "Alice:!:19000:0:99999:7:::\nkate:!:19000:0:99999:7:::\nsam:!:19000:0:99999:7:::\n",
       .group = "root:x:0:\nsudo:x:27:\nusers:x:100:\nalice:x:1001:\ndora:x:1002:\nbob:x:1003:\n"
                "localbob:x:1004:\nAlice:x:1005:\nkate:x:1006:\nsam:x:1007:\n"},
      /*login_timeout_s=*/1};
  // Directory users have local passwords too, which do not count while the agent answers.
  z7::testing::PamStack stack_{pc_.root(), z7::testing::InBuildTree(Z7_PAM_STACK_PATH),
                               z7::testing::InBuildTree(Z7_PAM_MODULE_PATH), "",
                               "localbob:local-secret:velmz7ia\nlocalempty::velmz7ia\nalice:alice-local:velmz7ia\n"
                               "Alice:Alice-local:velmz7ia\ndora:dora-local:velmz7ia\nbob:bob-local:velmz7ia\n"};
  // The client, where any user may run it.
  const std::string cli_ = [this] {
    const std::string path = pc_.root().Path("bin/velmz7ia-signin");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(z7::testing::InBuildTree(Z7_SIGNIN_CLI_PATH), path);
    return path;
  }();
};

TEST_F(PamOnRealAgentTest, DirectoryUsersSignInToTheirOwnAccountsOnly) {
  StartOffline();
  if (HasFatalFailure()) return;
  const z7::testing::PamCase cases[] = {
      {"directory user, right password", "alice", std::string(kPassword), {"authenticate", "acct_mgmt"}, true, ""},
      {"another person's account, alice's password",
       "Alice",
       std::string(kPassword),
       {"authenticate"},
       false,
       "Authentication failure"},
      {"another person's account, her own password", "Alice", "Alice-local", {"authenticate", "acct_mgmt"}, true, ""},
      {"disabled directory user, right password",
       "dora",
       std::string(kPassword),
       {"authenticate"},
       false,
       "Authentication failure"},
      {"disabled directory user's account",
       "dora",
       "",
       {"acct_mgmt"},
       false,
       "Your directory account is disabled.",
       "\x01"},
      {"local user the agent does not know", "localbob", "local-secret", {"authenticate", "acct_mgmt"}, true, ""},
      {"directory user, wrong password", "alice", "wrong", {"authenticate"}, false, "Authentication failure"},
      {"directory user, its old local password",
       "alice",
       "alice-local",
       {"authenticate"},
       false,
       "Authentication failure"},
  };
  stack_.ExpectCases(cases);
}

// How a run of the stack for a guess ended.
testing::Attempt AttemptOf(const PamRun& run) {
  using testing::Attempt;
  if (run.status == 0) return Attempt::kAccepted;
  if (run.stderr_text.find("Too many failed sign-ins; try again in ") != std::string::npos) return Attempt::kThrottled;
  if (run.stderr_text.find("Authentication failure") != std::string::npos) return Attempt::kWrongPassword;
  return Attempt::kOther;
}

// After one free failure, the agent judges each further failed sign-in in a row only 1 s, 2 s,
// 4 s ... after the last; an attempt before that is refused at once and told when to try
// again, and the stack never goes on to the local password, which an old local password would
// open unthrottled. The count survives a restart, and the right password signs in as soon as
// the delay has passed.
// With a limit of three days, a user the directory last confirmed four days ago no longer signs
// in offline: the password phase refuses with no word, the account phase and the client say why.
TEST_F(PamOnRealAgentTest, AnOfflineRecordPastItsLimitNoLongerSignsIn) {
  const user::UserCtx sam = MakeUser("sam", kPassword, "05a3");
  pc_.StoreUsers(std::span(&sam, 1), std::chrono::system_clock::now() - std::chrono::days(4));
  pc_.root().WriteData("offline_sign_in_days", "3");
  StartOffline();
  if (HasFatalFailure()) return;
  const PamRun auth = Pam("sam", kPassword);
  EXPECT_NE(auth.status, 0);
  EXPECT_EQ(auth.stderr_text.find("offline sign-in expired"), std::string::npos) << auth.stderr_text;
  const PamRun account = Pam("sam", "", {"acct_mgmt"});
  EXPECT_NE(account.status, 0);
  EXPECT_NE(account.stderr_text.find("offline sign-in expired; connect to the network"), std::string::npos)
      << account.stderr_text;
  std::string said;
  EXPECT_EQ(SignInClient(0, {"sign-in", "sam", "--password-stdin"}, kPassword, &said), 11) << said;
  EXPECT_NE(said.find("offline sign-in expired"), std::string::npos) << said;
  // Another user, confirmed now, is not touched by the limit.
  EXPECT_EQ(Pam("alice", kPassword, {"authenticate", "acct_mgmt"}).status, 0);
}

// With a second factor for users with a key, the stack asks for the password and then the
// verification code; a code signs in once, also across a restart of the agent, and the client
// takes it with --code.
TEST_F(PamOnRealAgentTest, AUserWithAKeyAnswersBothPromptsAndNoCodeServesTwice) {
  // "12345678901234567890" in Base32.
  constexpr std::string_view kKey = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  user::UserCtx bob = MakeUser("bob", kBobPassword, "0b0b");
  bob.TOTPKey = std::string(kKey);
  pc_.StoreUsers(std::span(&bob, 1));
  pc_.root().WriteData("second_factor", "with_key");
  const auto key = crypto::ParseOneTimeKey(kKey).value();
  const auto code = [&](int steps_from_now) {
    return crypto::CodeOfStep(key, crypto::StepAt(key, std::chrono::system_clock::now()) + steps_from_now);
  };
  StartOffline();
  if (HasFatalFailure()) return;
  const std::string now_code = code(0);
  const PamRun both = Pam("bob", std::string(kBobPassword) + "\n" + now_code, {"authenticate", "acct_mgmt"});
  EXPECT_EQ(both.status, 0) << both.stderr_text;
  EXPECT_NE(Pam("bob", std::string(kBobPassword) + "\n" + now_code).status, 0) << "a code served twice";
  EXPECT_NE(Pam("bob", std::string(kBobPassword) + "\n000000x").status, 0);
  EXPECT_EQ(Pam("alice", kPassword).status, 0) << "a user without a key was asked for a code";

  EXPECT_EQ(pc_.Stop(), 0);
  StartOffline(2);
  if (HasFatalFailure()) return;
  EXPECT_NE(Pam("bob", std::string(kBobPassword) + "\n" + now_code).status, 0) << "a used code served after a restart";
  std::string said;
  EXPECT_EQ(SignInClient(0, {"sign-in", "bob", "--password-stdin"}, kBobPassword, &said), 12) << said;
  EXPECT_EQ(SignInClient(0, {"sign-in", "bob", "--password-stdin", "--code", code(1)}, kBobPassword, &said), 0) << said;
}

TEST_F(PamOnRealAgentTest, GuessesThroughTheStackAreThrottledAndNeverReachTheLocalPassword) {
  using testing::Attempt;
  pc_.root().WriteData("signin_free_failures", "1");
  StartOffline();
  if (HasFatalFailure()) return;
  const std::string failures_file = pc_.root().DataPath("signin_failures");
  const auto judged =
      testing::ExpectGuessesThrottled(testing::kThrottledGuesses, failures_file,
                                      [&](const char* password) { return AttemptOf(Pam("alice", password)); });
  ASSERT_OK(judged);
  const PamRun local = Pam("alice", "alice-local");
  EXPECT_EQ(AttemptOf(local), Attempt::kThrottled) << "the stack went on to the local password\n" << local.stderr_text;
  // Guessing her password locks nobody out: her account check (a key log-in's) still passes.
  const PamRun account = Pam("alice", "", {"acct_mgmt"});
  EXPECT_EQ(account.status, 0) << account.stderr_text;

  EXPECT_EQ(pc_.Stop(), 0);
  StartOffline(2);
  if (HasFatalFailure()) return;
  // The next attempt is due 16 s after the last verdict: room for a restart on a busy machine.
  ASSERT_LT(std::chrono::system_clock::now() - *judged, 14s) << "the restart took longer than the delay to be shown";
  EXPECT_EQ(AttemptOf(Pam("alice", kPassword)), Attempt::kThrottled) << "the count did not survive the restart";
  std::this_thread::sleep_until(*judged + 16s);
  EXPECT_EQ(AttemptOf(Pam("alice", kPassword)), Attempt::kAccepted);
  EXPECT_EQ(AttemptOf(Pam("alice", "wrong again")), Attempt::kWrongPassword);
  const auto kept = testing::LatestKeptFailure(failures_file);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->failures, 1) << "a correct password did not clear the count";
}

// A name that only looks like a directory user's (KELVIN SIGN for K, LONG S for s) is never
// taken to the directory or the store: the stack goes on to the local passwords, which know no
// such name, and the user it looks like keeps her account, her offline record and her session.
TEST_F(PamOnRealAgentTest, ALookAlikeNameChangesNothingForTheUserItLooksLike) {
  StartOffline();
  if (HasFatalFailure()) return;
  const std::string shadow_before = z7::testing::ReadFile(pc_.root().Path("etc/shadow"));
  z7::testing::LoginSession kate_session(pc_.root(), "kate", kKateUid);
  const std::pair<const std::string&, const char*> look_alikes[] = {
      {z7::testing::kKelvinSignKate, "sign-in name refused (not in NFC)"},
      {z7::testing::kLongSSam, "sign-in name refused (not in NFKC"}};
  for (const auto& [name, refusal] : look_alikes) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const PamRun run = Pam(name, "any password", {"authenticate", "acct_mgmt"});
      EXPECT_NE(run.status, 0) << name;
    }
    EXPECT_TRUE(pc_.LogSays(refusal)) << pc_.ServiceLog();
  }
  EXPECT_EQ(z7::testing::ReadFile(pc_.root().Path("etc/shadow")), shadow_before);
  std::set<std::string> stored;
  for (const user::UserCtx& user : pc_.StoredUsers()) stored.insert(user.Username);
  EXPECT_TRUE(stored.contains("kate") && stored.contains("sam"));
  EXPECT_EQ(kate_session.WaitEnded(200ms), std::nullopt) << "kate's session was signed out";
  EXPECT_EQ(Pam("kate", kPassword).status, 0);
  EXPECT_EQ(Pam("sam", kPassword).status, 0);
}

// A local sign-in asks the agent once per transaction, and root's is never taken to the
// directory.
TEST_F(PamOnRealAgentTest, ALocalSignInAsksTheAgentOnceAndRootNeverReachesTheDirectory) {
  StartOffline();
  if (HasFatalFailure()) return;
  const int asked = pc_.LogCount("msg=\"srp: sync data\"");
  const PamRun local = Pam("localbob", "local-secret", {"authenticate", "acct_mgmt"});
  EXPECT_EQ(local.status, 0) << local.stderr_text;
  EXPECT_TRUE(pc_.LogSaysTimes("msg=\"srp: sync data\"", asked + 1));
  EXPECT_EQ(pc_.LogCount("msg=\"srp: sync data\""), asked + 1) << "one transaction asked twice\n" << pc_.ServiceLog();
  EXPECT_NE(Pam("root", "whatever").status, 0);
  EXPECT_TRUE(pc_.LogSays("sign-in of 'root' not taken to the directory")) << pc_.ServiceLog();
}

// An empty password is not the agent's (without nullok): it goes on to the local passwords, where
// an account without one signs in as it would without the agent, and others are refused. A
// failure file that the agent did not write (an entry of the wrong type) does not stop it.
TEST_F(PamOnRealAgentTest, AnEmptyPasswordGoesOnToTheLocalPasswords) {
  pc_.root().WriteData("signin_failures", R"({"u-1004": 5, "id-alice": {"failures": "many"}})");
  StartOffline();
  if (HasFatalFailure()) return;
  const PamRun empty = Pam("localempty", "");
  EXPECT_EQ(empty.status, 0) << empty.stderr_text;
  EXPECT_NE(Pam("localbob", "").status, 0);
  EXPECT_NE(Pam("alice", "").status, 0);
  EXPECT_EQ(pc_.LogCount("srp: sync data"), 0) << "the agent was asked about an empty password";
  EXPECT_TRUE(pc_.LogSays("sign-in failure count of 'u-1004'")) << pc_.ServiceLog();
  EXPECT_EQ(Pam("alice", kPassword).status, 0);
}

// A screen locker runs as the signed-in user: its sign-ins reach the socket open to every user,
// where only the caller's own account signs in, no other action is served, and guesses are
// throttled as anywhere.
TEST_F(PamOnRealAgentTest, AProcessOfAUserSignsInOnlyThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the screen locker as another user, which needs root";
  pc_.root().WriteData("signin_free_failures", "1");
  StartOffline();
  if (HasFatalFailure()) return;

  EXPECT_EQ(Pam("alice", kPassword, {"authenticate", "acct_mgmt"}, kAliceUid).status, 0);
  const PamRun as_bob = Pam("bob", kBobPassword, {"authenticate"}, kAliceUid);
  EXPECT_NE(as_bob.status, 0) << "alice's process signed in bob";
  EXPECT_TRUE(pc_.LogSaysTimes("may sign in only its own account; 'bob' opens another", 1)) << pc_.ServiceLog();
  // Root's own socket is not open to alice, and the one for everybody offers no other action.
  EXPECT_NE(SignInClient(kAliceUid, {"--socket", pc_.SocketPath(), "sign-in", "alice", "--password-stdin"}, kPassword),
            0);
  for (std::vector<std::string> action :
       {std::vector<std::string>{"random-key", "alice", "--password-stdin"}, {"set-connected", "on"}, {"ready"}}) {
    std::string said;
    EXPECT_NE(SignInClient(kAliceUid, action, kPassword, &said), 0) << action.front();
    EXPECT_NE(said.find("invalid request"), std::string::npos) << said;
  }
  EXPECT_EQ(SignInClient(kAliceUid, {"sign-in", "alice", "--password-stdin"}, kPassword), 0);

  testing::ExpectGuessesThrottled(
      std::span(testing::kThrottledGuesses).first(4), pc_.root().DataPath("signin_failures"),
      [&](const char* password) {
        switch (SignInClient(kAliceUid, {"sign-in", "alice", "--password-stdin"}, password)) {
          case 3:
            return testing::Attempt::kWrongPassword;
          case 10:
            return testing::Attempt::kThrottled;
          default:
            return testing::Attempt::kOther;
        }
      });
}

}  // namespace
}  // namespace z7::signin
