// The client library against the real agent executable: a device whose cloud (the test
// cloud) has sent the master key and the status, and whose verifier store already holds a
// directory user with a local account of the same name (a stored user whose local account is
// gone is dropped by the session's first synchronisation). The cloud never answers a look-up,
// so the agent falls back to the store after login_timeout.
#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/ipc/handler/sign_in_client_testing.h"
#include "test/support/agent_on_test_cloud.h"
#include "tools/signin/client/agent_client.h"

namespace z7::signin {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPassword = "correct horse battery staple";

class RealAgentTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    secrets_ = new z7::testing::DeviceSecrets();
    pki_ = new z7::testing::TestPki(z7::testing::MakeTestPki({"localhost"}));
  }

  void SetUp() override {
    const user::UserCtx alice = ipc::handler::testing::MakeUser("alice", kPassword);
    pc_.StoreUsers(std::span(&alice, 1));
  }

  // Starts the agent; its cloud answers the master key and the status. Returns once the
  // verifier store is open.
  void StartConnected() {
    pc_.AnswerStartUp();
    pc_.Start();
    ASSERT_TRUE(pc_.cloud().WaitForDevice(20s).has_value()) << pc_.agent().Stdout();
    ASSERT_TRUE(pc_.LogSaysTimes("Verifier db ready", 1)) << pc_.ServiceLog();
  }

  base::Result<UserParameters> SignIn(std::string_view user, std::string_view password) {
    auto client = AgentClient::Connect({pc_.SocketPath(), 10s});
    if (!client) return base::Unexpected(client.error());
    return (*client)->SignIn(user, password);
  }

  static inline z7::testing::DeviceSecrets* secrets_;
  static inline z7::testing::TestPki* pki_;
  z7::testing::AgentOnTestCloud pc_{
      Z7_AGENT_PATH, *secrets_, *pki_,
      {.passwd = "root:x:0:0:root:/root:/bin/bash\nvelmz7iaaccount:x:990:990::/nonexistent:/bin/false\n"
                 "alice:x:1001:1001::/home/alice:/bin/bash\n",
       .shadow = "root:*:19000:0:99999:7:::\nvelmz7iaaccount:!:19000::::::\nalice:!:19000:0:99999:7:::\n",
       .group = "root:x:0:\nsudo:x:27:\nusers:x:100:\nalice:x:1001:\n"},
      /*login_timeout_s=*/1};
};

TEST_F(RealAgentTest, SignsInFromTheVerifierStoreWhenTheDirectoryDoesNotAnswer) {
  StartConnected();
  if (HasFatalFailure()) return;

  // Connected: the agent asks the directory, which stays silent for login_timeout.
  std::optional<nlohmann::ordered_json> look_up;
  for (int attempt = 0; attempt < 50 && !look_up; ++attempt) {
    // The session marks itself connected only after its start-up; until then a sign-in is
    // answered from the store without a look-up, which is fine too but not what this checks.
    auto signed_in = std::async(std::launch::async, [&] { return SignIn("alice", kPassword); });
    look_up = pc_.Next("user", 200ms);
    // The session's own user synchronisation also asks on "user" (for the PC's local
    // accounts); only the look-up of the signing-in user counts here.
    if (look_up && (*look_up)["users"][0]["id"] != "alice") look_up.reset();
    auto user = signed_in.get();
    ASSERT_TRUE(user.has_value()) << user.error().message();
    EXPECT_EQ(user->user_id, "id-alice");
  }
  ASSERT_TRUE(look_up.has_value()) << "the agent never asked the directory";
  EXPECT_EQ(look_up->dump(), R"({"users":[{"id":"alice","version":0}],"idType":"Username"})");
}

}  // namespace
}  // namespace z7::signin
