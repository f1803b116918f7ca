// The client library against the real agent executable: a device whose cloud (the test
// cloud) has sent the master key and the status, and whose verifier store already holds a
// directory user with a local account of the same name (a stored user whose local account is
// gone is dropped by the session's first synchronisation). The cloud never answers a look-up,
// so the agent falls back to the store after login_timeout.
#include <chrono>
#include <filesystem>
#include <future>
#include <span>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/encoding.h"
#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/protector.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/ipc/handler/sign_in_client_testing.h"
#include "lib/protocol/envelope.h"
#include "lib/protocol/json_codec.h"
#include "lib/protocol/messages.h"
#include "test/support/agent_process.h"
#include "test/support/pc_fixture.h"
#include "test/support/temp_root.h"
#include "test/support/test_cloud.h"
#include "test/support/test_keys.h"
#include "tools/signin/client/agent_client.h"
#include "tools/signin/client/errors.h"

namespace z7::signin {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPassword = "correct horse battery staple";
const crypto::Bytes kKey2(32, 0x2A);
const std::string kMaster(32, 'M');
const std::string kRandomKey(32, 'R');

class RealAgentTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    device_key_ = new z7::testing::RsaKeyPair(z7::testing::GenerateRsaKey());
    pki_ = new z7::testing::TestPki(z7::testing::MakeTestPki({"localhost"}));
  }

  void SetUp() override {
    cloud_ = std::make_unique<z7::testing::TestCloud>(
        z7::testing::TestCloudOptions{pki_->server_cert_pem, pki_->server_key_pem, device_key_->public_key_pem});
    z7::testing::WritePc(root_);
    root_.MakeDataFolder();
    std::filesystem::create_directories(root_.DataPath("data"));
    root_.Write("etc/passwd",
                "root:x:0:0:root:/root:/bin/bash\nvelmz7iaaccount:x:990:990::/nonexistent:/bin/false\n"
                "alice:x:1001:1001::/home/alice:/bin/bash\n");
    root_.Write("etc/shadow", "root:*:19000:0:99999:7:::\nvelmz7iaaccount:!:19000::::::\nalice:!:19000:0:99999:7:::\n");
    root_.Write("etc/group", "root:x:0:\nsudo:x:27:\nusers:x:100:\nalice:x:1001:\n");
    root_.Write("ca.pem", pki_->ca_cert_pem);
    WriteData("device_signature", z7::testing::StoredSignature());
    WriteData("device_status", "approved");
    WriteData("tenant", "acme");
    WriteData("domain", "localhost:" + std::to_string(cloud_->port()));
    WriteData("config_version", "6");
    WriteData("login_timeout", "1");
    WriteData("k2", R"({"version":2,"b":")" + base::Base64Encode(kKey2) + "\"}");
    WriteData("private.key", Seal(device_key_->private_key_base64, kKey2));
    LayDownStores();
  }

  void WriteData(std::string_view name, std::string_view content) {
    root_.Write("var/lib/Velmoran/Z7IdentityAgent/" + std::string(name), content);
  }
  static std::string Seal(std::string_view plaintext, const crypto::Bytes& key) {
    const crypto::Bytes sealed = crypto::Encrypt(crypto::AsBytes(plaintext), key).value();
    return std::string(sealed.begin(), sealed.end());
  }

  // The random-key store with the device random key sealed under the master key, and both
  // stores with the user, as the package installer and a user synchronisation left them.
  void LayDownStores() {
    const user::UserCtx alice = ipc::handler::testing::MakeUser("alice", kPassword);
    db::randomDb random_db;
    ASSERT_TRUE(random_db.InitWithPath(root_.DataPath("random.db")).has_value());
    const std::string sealed = Seal(kRandomKey, crypto::Bytes(kMaster.begin(), kMaster.end()));
    ASSERT_TRUE(random_db.base()
                    .TxExec([&](db::Tx& tx) -> base::Result<void> {
                      auto stmt = tx.prepare("INSERT INTO random (userid, value, type, algo) VALUES ('device',?,1,'gcm')");
                      if (!stmt) return base::Unexpected(stmt.error());
                      auto bound = stmt->Bind(std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()));
                      return bound ? stmt->Exec() : bound;
                    })
                    .has_value());
    const db::RandomDbUserCtx row{alice.UserID, alice.Username, alice.DisplayName, false, alice.HashType, alice.HashMeta, 0};
    ASSERT_TRUE(random_db.InsertUser(std::span(&row, 1)).has_value());

    crypto::Protector random_key;
    std::string key = kRandomKey;
    ASSERT_TRUE(random_key.Set(key).has_value());
    db::verifierDb verifier_db;
    ASSERT_TRUE(verifier_db.InitWithPath(random_key, root_.DataPath("data/verifier.db")).has_value());
    ASSERT_TRUE(verifier_db.Insert(std::span(&alice, 1)).has_value());
  }

  // The next message the agent sent on the channel, skipping the others.
  std::optional<nlohmann::ordered_json> ReceiveOn(std::string_view channel, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = cloud_->Receive(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!frame) break;
      auto message = nlohmann::ordered_json::parse(*frame, nullptr, false);
      if (message.is_object() && message.value("channel", "") == channel) return message;
    }
    return std::nullopt;
  }

  // Starts the agent and plays its cloud until the session is up: master key, then status.
  void StartConnected() {
    agent_ = std::make_unique<z7::testing::AgentProcess>(
        Z7_AGENT_PATH, root_.path(),
        std::map<std::string, std::string>{{"SSL_CERT_FILE", root_.Path("ca.pem")}, {"https_proxy", ""}, {"HTTPS_PROXY", ""}});
    ASSERT_TRUE(cloud_->WaitForDevice(20s).has_value()) << agent_->Stdout();
    ASSERT_TRUE(ReceiveOn("deviceMetaKey").has_value());
    const std::string sealed_master = Seal(kMaster, kKey2);
    ASSERT_TRUE(cloud_->Send(nlohmann::json{{"channel", "deviceMetaKey"},
                                            {"data", {{"key", base::Base64Encode(sealed_master)}}}}
                                 .dump()));
    ASSERT_TRUE(ReceiveOn("deviceStatus").has_value()) << z7::testing::ReadFile(root_.DataPath("log/service.log"));
    ASSERT_TRUE(cloud_->Send(R"({"channel":"deviceStatus","data":{"status":"approved"}})"));
  }

  // Waits until the agent says it is connected: from then on a sign-in asks the directory.
  bool WaitUntilConnected() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto client = AgentClient::Connect({root_.Path("run/velmz7ia-service.sock"), 2s});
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
  bool ReceiveLookUp(std::string_view username) {
    while (auto request = ReceiveOn("user")) {
      if ((*request)["data"]["idType"] == "Username" && (*request)["data"]["users"][0]["id"] == username) return true;
    }
    return false;
  }

  // Signs `username` in while the cloud answers its look-up with `reply`.
  base::Result<UserParameters> SignInAnswered(std::string_view username, std::string_view password,
                                              const protocol::UserInfos& reply) {
    auto signed_in = std::async(std::launch::async, [&] { return SignIn(username, password); });
    EXPECT_TRUE(ReceiveLookUp(username)) << "the agent never asked the directory for " << username;
    EXPECT_TRUE(cloud_->Send(protocol::DumpMessage("user", protocol::Dump(reply))));
    return signed_in.get();
  }

  base::Result<UserParameters> SignIn(std::string_view user, std::string_view password) {
    auto client = AgentClient::Connect({root_.Path("run/velmz7ia-service.sock"), 10s});
    if (!client) return base::Unexpected(client.error());
    return (*client)->SignIn(user, password);
  }

  static inline z7::testing::RsaKeyPair* device_key_;
  static inline z7::testing::TestPki* pki_;
  z7::testing::TempRoot root_;
  std::unique_ptr<z7::testing::TestCloud> cloud_;
  std::unique_ptr<z7::testing::AgentProcess> agent_;
};

TEST_F(RealAgentTest, SignsInFromTheVerifierStoreWhenTheDirectoryDoesNotAnswer) {
  StartConnected();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntilConnected());

  // Connected: the agent asks the directory, which stays silent for login_timeout; the
  // sign-in is then answered from the verifier store.
  auto signed_in = std::async(std::launch::async, [&] { return SignIn("alice", kPassword); });
  std::optional<nlohmann::ordered_json> look_up;
  while ((look_up = ReceiveOn("user")) && (*look_up)["data"]["users"][0]["id"] != "alice") {
  }
  auto user = signed_in.get();
  ASSERT_TRUE(user.has_value()) << user.error().message();
  EXPECT_EQ(user->user_id, "id-alice");
  ASSERT_TRUE(look_up.has_value()) << "the agent never asked the directory";
  EXPECT_EQ(look_up->dump(), R"({"channel":"user","data":{"users":[{"id":"alice","version":0}],"idType":"Username"}})");
}

// Connected, the directory's answer decides: its record (here a new password) is used for the
// sign-in and replaces the stored one, and a name it forbids is refused.
TEST_F(RealAgentTest, OnlineTheDirectoryAnswerDecides) {
  StartConnected();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntilConnected());

  constexpr std::string_view kNewPassword = "a password changed in the directory";
  const user::UserCtx changed = ipc::handler::testing::MakeUser("alice", kNewPassword, "0badcafe");
  protocol::UserInfo record{.ID = changed.UserID, .Username = changed.Username, .DisplayName = "Alice",
                            .HashType = changed.HashType, .HashMeta = changed.HashMeta,
                            .SrpVerifier = changed.SrpVerifier, .SrpSalt = changed.SrpSalt,
                            .UserStatus = "Active", .Version = 2};
  const protocol::UserInfos found{.Users = {record}, .IDType = "Username"};

  auto refused = SignInAnswered("alice", kPassword, found);
  ASSERT_FALSE(refused.has_value()) << "the stored password was accepted although the directory changed it";
  EXPECT_TRUE(refused.error().Is(ErrWrongPassword())) << refused.error().message();

  auto signed_in = SignInAnswered("alice", kNewPassword, found);
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().message();
  EXPECT_EQ(signed_in->user_id, "id-alice");

  const protocol::UserInfos forbidden{.Forbidden = {"alice"}, .IDType = "Username"};
  auto barred = SignInAnswered("alice", kNewPassword, forbidden);
  ASSERT_FALSE(barred.has_value());
  EXPECT_TRUE(barred.error().Is(ErrUserForbidden())) << barred.error().message();
}

}  // namespace
}  // namespace z7::signin
