// The client library against the real agent executable: a device whose cloud (the test
// cloud) has sent the master key and the status, and whose verifier store already holds a
// directory user with a local account of the same name (a stored user whose local account is
// gone is dropped by the session's first synchronisation). The cloud never answers a look-up,
// so the agent falls back to the store after login_timeout.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"
#include <nlohmann/json.hpp>

#include "test/support/sign_in_client.h"
#include "lib/protocol/json_codec.h"
#include "lib/protocol/messages.h"
#include "test/support/agent_on_test_cloud.h"
#include "test/support/approved_pc_test.h"
#include "test/support/build_tree.h"
#include "test/support/temp_root.h"
#include "tools/signin/client/agent_client.h"
#include "tools/signin/client/errors.h"

namespace z7::signin {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPassword = "correct horse battery staple";

class RealAgentTest : public z7::testing::ApprovedPcTest {
 public:
  void SetUp() override {
    const user::UserCtx alice = testing::MakeUser("alice", kPassword);
    pc_.StoreUsers(std::span(&alice, 1));
  }

  // Starts the agent; its cloud answers the master key and the status. Returns once the
  // verifier store is open.
  void StartConnected() {
    pc_.AnswerStartUp();
    pc_.Start();
    ASSERT_OK(pc_.cloud().WaitForDevice(20s)) << pc_.agent().Stdout();
    ASSERT_TRUE(pc_.LogSaysTimes("Verifier db ready", 1)) << pc_.ServiceLog();
    ASSERT_TRUE(pc_.ServesSignIns()) << pc_.ServiceLog();
  }

  // Waits until the agent says it is connected: from then on a sign-in asks the directory.
  bool WaitUntilConnected() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto client = AgentClient::Connect({pc_.SocketPath(), 2s});
      if (client) {
        auto connected = (*client)->CheckWebsocketConnected();
        if (connected && *connected) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits for the agent's look-up of `username` on "user", skipping the session's own
  // synchronisation requests.
  std::optional<nlohmann::ordered_json> NextLookUp(std::string_view username) {
    while (auto request = pc_.Next("user")) {
      if ((*request)["idType"] == "Username" && (*request)["users"][0]["id"] == username) return request;
    }
    return std::nullopt;
  }

  // Signs `username` in while the cloud answers its look-up with `reply`.
  base::Result<UserParameters> SignInAnswered(std::string_view username, std::string_view password,
                                              const protocol::UserInfos& reply) {
    auto signed_in = std::async(std::launch::async, [&] { return SignIn(username, password); });
    EXPECT_OK(NextLookUp(username)) << "the agent never asked the directory for " << username;
    EXPECT_TRUE(pc_.Send("user", protocol::Dump(reply)));
    return signed_in.get();
  }

  // The bound outlasts the throttle's longest wait in these tests (16 s).
  base::Result<UserParameters> SignIn(std::string_view user, std::string_view password) {
    auto client = AgentClient::Connect({pc_.SocketPath(), 30s});
    if (!client) return base::Unexpected(client.error());
    return (*client)->SignIn(user, password);
  }

  z7::testing::AgentOnTestCloud pc_{
      *secrets_,
      *pki_,
      {.passwd = z7::testing::kRootAndServiceAccountPasswd + "alice:x:1001:1001::/home/alice:/bin/bash\n",
       .shadow = "root:*:19000:0:99999:7:::\nvelmz7iaaccount:!:19000::::::\nalice:!:19000:0:99999:7:::\n",
       .group = "root:x:0:\nsudo:x:27:\nusers:x:100:\nalice:x:1001:\n"},
      /*login_timeout_s=*/1};
};

TEST_F(RealAgentTest, SignsInFromTheVerifierStoreWhenTheDirectoryDoesNotAnswer) {
  StartConnected();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntilConnected());

  // Connected: the agent asks the directory, which stays silent for login_timeout; the
  // sign-in is then answered from the verifier store.
  auto signed_in = std::async(std::launch::async, [&] { return SignIn("alice", kPassword); });
  const auto look_up = NextLookUp("alice");
  auto user = signed_in.get();
  ASSERT_OK(user);
  EXPECT_EQ(user->user_id, "id-alice");
  ASSERT_OK(look_up) << "the agent never asked the directory";
  EXPECT_EQ(look_up->dump(), R"({"users":[{"id":"alice","version":0}],"idType":"Username"})");
}

// Connected, the directory's answer decides: its record (here a new password) is used for the
// sign-in, and a name it forbids is refused.
TEST_F(RealAgentTest, OnlineTheDirectoryAnswerDecides) {
  StartConnected();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntilConnected());

  constexpr std::string_view kNewPassword = "a password changed in the directory";
  const user::UserCtx changed = testing::MakeUser("alice", kNewPassword, "0badcafe");
  protocol::UserInfo record;
  record.ID = changed.UserID;
  record.Username = changed.Username;
  record.DisplayName = "Alice";
  record.HashType = changed.HashType;
  record.HashMeta = changed.HashMeta;
  record.SrpVerifier = changed.SrpVerifier;
  record.SrpSalt = changed.SrpSalt;
  record.UserStatus = "Active";
  record.Version = 2;
  protocol::UserInfos found;
  found.Users = {record};
  found.IDType = "Username";

  auto refused = SignInAnswered("alice", kPassword, found);
  ASSERT_FALSE(refused.has_value()) << "the stored password was accepted although the directory changed it";
  EXPECT_TRUE(refused.error().Is(ErrWrongPassword())) << refused.error().message();

  auto signed_in = SignInAnswered("alice", kNewPassword, found);
  ASSERT_OK(signed_in);
  EXPECT_EQ(signed_in->user_id, "id-alice");

  protocol::UserInfos forbidden;
  forbidden.Forbidden = {"alice"};
  forbidden.IDType = "Username";
  auto barred = SignInAnswered("alice", kNewPassword, forbidden);
  ASSERT_FALSE(barred.has_value());
  EXPECT_TRUE(barred.error().Is(ErrUserForbidden())) << barred.error().message();
}

// Failed sign-ins in a row slow the user down (after one free failure: 1 s, 2 s, 4 s, 8 s, 16 s):
// an attempt before its delay is answered at once, judged by nobody; a restart of the agent
// keeps the count, and a correct password once the delay has passed clears it.
TEST_F(RealAgentTest, FailedSignInsInARowAreSlowedDownAcrossARestart) {
  using testing::Attempt;
  pc_.root().WriteData("signin_free_failures", "1");
  StartConnected();
  if (HasFatalFailure()) return;
  auto attempt = [&](std::string_view password) {
    const auto start = std::chrono::steady_clock::now();
    auto signed_in = SignIn("alice", password);
    if (signed_in) return Attempt::kAccepted;
    if (signed_in.error().Is(ErrWrongPassword())) return Attempt::kWrongPassword;
    if (!signed_in.error().Is(ErrThrottled())) return Attempt::kOther;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a throttled attempt was held";
    EXPECT_GE(RetryAfter(signed_in.error()).value_or(0s), 1s) << signed_in.error().message();
    return Attempt::kThrottled;
  };
  // Off the cloud: every attempt is answered from the verifier store at once.
  auto go_offline = [&] {
    auto client = AgentClient::Connect({pc_.SocketPath(), 10s});
    ASSERT_OK(client);
    ASSERT_OK((*client)->SetConnected(false));
  };
  go_offline();
  const std::string failures_file = pc_.root().DataPath("signin_failures");
  const auto judged = testing::ExpectGuessesThrottled(testing::kThrottledGuesses, failures_file, attempt);
  ASSERT_OK(judged);

  EXPECT_EQ(pc_.Stop(), 0);
  pc_.Start();
  ASSERT_TRUE(pc_.LogSaysTimes("Verifier db ready", 2)) << pc_.ServiceLog();
  ASSERT_TRUE(pc_.ServesSignIns(2)) << pc_.ServiceLog();
  go_offline();
  // The next attempt is due 16 s after the last guess was judged: room for a restart under a
  // sanitizer on a busy machine.
  ASSERT_LT(std::chrono::system_clock::now() - *judged, 14s) << "the restart took longer than the delay to be shown";
  EXPECT_EQ(attempt(kPassword), Attempt::kThrottled) << "the count did not survive the restart";
  std::this_thread::sleep_until(*judged + 16s);
  EXPECT_EQ(attempt(kPassword), Attempt::kAccepted) << "the right password waited beyond its delay";
  EXPECT_EQ(attempt("wrong again"), Attempt::kWrongPassword);
  const auto kept = testing::LatestKeptFailure(failures_file);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->failures, 1) << "a correct password did not clear the count";
}

}  // namespace
}  // namespace z7::signin
