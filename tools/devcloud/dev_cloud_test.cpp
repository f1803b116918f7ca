// The development cloud as an administrator drives it: enrolment with its random-key record,
// standing changes that survive a restart, the token on every change, and a page that shows
// device-supplied text as text. (A real agent against it runs in the demo test.)
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/encoding.h"
#include "lib/base/fd_io.h"
#include "lib/crypto/aes_gcm.h"
#include "test/support/temp_root.h"
#include "test/support/test_keys.h"
#include "tools/devcloud/admin_client.h"
#include "tools/devcloud/admin_server.h"
#include "tools/devcloud/dev_cloud.h"
#include "tools/devcloud/status_page.h"

namespace z7::devcloud {
namespace {

using z7::testing::kTestSaltSecret;

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

constexpr const char* kToken = "0123456789abcdef";
constexpr const char* kDeviceId = "4c4c4544-0042-3510-8052-b4c04f4e3232";

class DevCloudTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    pki_ = new z7::testing::TestPki(z7::testing::MakeTestPki({"localhost"}));
    key_ = new z7::testing::RsaKeyPair(z7::testing::GenerateRsaKey());
    other_key_ = new z7::testing::RsaKeyPair(z7::testing::GenerateRsaKey());
  }

  void SetUp() override { Start(); }

  void Start() {
    cloud_.reset();
    auto directory = Directory::Parse(R"({"tenant":"demo","users":[{"id":"u-1","username":"alice","password":"pw",
                                          "hashType":"sha256-salt-password"}]})",
                                      "test", kTestSaltSecret);
    ASSERT_TRUE(directory.has_value());
    auto cloud = DevCloud::Start(std::move(*directory), {{pki_->server_cert_pem, pki_->server_key_pem}, "127.0.0.1", 0, State()});
    ASSERT_TRUE(cloud.has_value()) << cloud.error().message();
    cloud_ = std::move(*cloud);
  }

  std::string State() const { return root_.path(); }

  static std::string Enrolment(const std::string& hostname = "pc-17", const std::string& tenant = "demo",
                               const std::string& public_key = key_->public_key_pem) {
    return tools::EncodeEnrolment({tenant, kDeviceId, hostname, public_key, std::vector<std::uint8_t>(32, 0x2a)});
  }

  AdminReply Post(const std::string& target, const std::string& body = "", const std::string& token = kToken) {
    return HandleAdminRequest(*cloud_, kToken, "POST", target, "Bearer " + token, body);
  }
  AdminReply Get(const std::string& target) { return HandleAdminRequest(*cloud_, kToken, "GET", target, "", ""); }

  static inline z7::testing::TestPki* pki_;
  static inline z7::testing::RsaKeyPair* key_;
  static inline z7::testing::RsaKeyPair* other_key_;
  z7::testing::TempRoot root_;
  std::unique_ptr<DevCloud> cloud_;
};

TEST_F(DevCloudTest, EnrolmentGivesARandomKeySealedUnderTheMasterKeyTheDeviceWillReceive) {
  const AdminReply reply = Post("/api/enrol", Enrolment());
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto record = tools::DecodeRandomKeyRecord(reply.body);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->device_id, kDeviceId);

  // The master key as kept for the device opens the record, and is 32 bytes.
  const json registry = json::parse(base::ReadWholeFile(State() + "/devices.json").value());
  const auto master = base::Base64Decode(registry["devices"][kDeviceId]["master_key"].get<std::string>());
  ASSERT_TRUE(master.has_value());
  auto random_key = crypto::Decrypt(record->sealed_random_key, crypto::AsBytes(*master));
  ASSERT_TRUE(random_key.has_value()) << random_key.error().message();
  EXPECT_EQ(random_key->size(), 32u);
  struct stat info {};
  ASSERT_EQ(::stat((State() + "/devices.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the registry holds every device's keys";

  // The same record again is the same device; the same identifier with another key pair
  // needs replace=1, which makes new keys.
  EXPECT_EQ(Post("/api/enrol", Enrolment()).status, 200u);
  const AdminReply other = Post("/api/enrol", Enrolment("pc-17", "demo", other_key_->public_key_pem));
  EXPECT_EQ(other.status, 409u);
  EXPECT_THAT(other.body, HasSubstr("enrolled with another key pair"));
  const AdminReply replaced = Post("/api/enrol?replace=1", Enrolment("pc-17", "demo", other_key_->public_key_pem));
  ASSERT_EQ(replaced.status, 200u) << replaced.body;
  EXPECT_NE(tools::DecodeRandomKeyRecord(replaced.body)->sealed_random_key, record->sealed_random_key);
}

TEST_F(DevCloudTest, RefusesEnrolmentsThatDoNotFitAndChangesWithoutTheToken) {
  const AdminReply tenant = Post("/api/enrol", Enrolment("pc-17", "acme"));
  EXPECT_EQ(tenant.status, 409u);
  EXPECT_THAT(tenant.body, HasSubstr("set up for tenant 'acme', but this cloud serves 'demo'"));
  const AdminReply malformed = Post("/api/enrol", R"({"version":1,"tenant":"demo"})");
  EXPECT_EQ(malformed.status, 400u);
  EXPECT_THAT(malformed.body, HasSubstr("'device_id' is missing"));

  for (const char* target : {"/api/enrol", "/api/devices/x/approve", "/api/users/alice"}) {
    EXPECT_EQ(Post(target, Enrolment(), "wrong-token-0000").status, 401u) << target;
    EXPECT_EQ(HandleAdminRequest(*cloud_, kToken, "POST", target, "", Enrolment()).status, 401u) << target;
  }
  EXPECT_TRUE(cloud_->Devices().empty()) << "nothing was enrolled";
  EXPECT_EQ(Post("/api/devices/" + std::string(kDeviceId) + "/approve").status, 404u);
  EXPECT_EQ(Post("/api/devices/" + std::string(kDeviceId) + "/promote").status, 404u);
}

TEST_F(DevCloudTest, StandingSurvivesARestartAndPushesNeedAConnectedDevice) {
  ASSERT_EQ(Post("/api/enrol", Enrolment()).status, 200u);
  const std::string device = std::string("/api/devices/") + kDeviceId;
  EXPECT_EQ(Post(device + "/approve").status, 200u);
  const AdminReply push = Post(device + "/push/notifyDevice", R"({"action":"fullsync"})");
  EXPECT_EQ(push.status, 409u);
  EXPECT_THAT(push.body, HasSubstr("is not connected"));
  EXPECT_EQ(Post(device + "/push/command", "{}").status, 404u) << "only the administrator's messages";
  const AdminReply user = Post("/api/users/alice", R"({"userStatus":"Disabled"})");
  ASSERT_EQ(user.status, 200u) << user.body;
  EXPECT_EQ(json::parse(user.body)["devices_told"], 0);
  EXPECT_EQ(Post("/api/users/alice", R"({"uid":"x"})").status, 400u);

  Start();
  const json devices = json::parse(Get("/api/devices").body);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["status"], "approved");
  EXPECT_EQ(devices[0]["connected"], false);
  EXPECT_THAT(devices[0].dump(), Not(HasSubstr("key")));
  EXPECT_EQ(Post(device + "/restrict").status, 200u);
  EXPECT_EQ(json::parse(Get("/api/devices").body)[0]["status"], "restricted");
}

TEST_F(DevCloudTest, ThePageShowsDeviceTextAsText) {
  ASSERT_EQ(Post("/api/enrol", Enrolment("<script>alert(1)</script>")).status, 200u);
  const AdminReply page = Get("/");
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(page.body, Not(HasSubstr("<script>")));
  EXPECT_THAT(page.body, HasSubstr(kDeviceId));
  EXPECT_THAT(page.body, HasSubstr("<b class=\"status\">staged</b>"));
  EXPECT_EQ(EscapeHtml(R"(<a href="x" onclick='y'>&</a>)"), "&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
}

TEST_F(DevCloudTest, TheCommandLineReachesTheEndpointThroughTheStateFolder) {
  auto server = AdminServer::Start(*cloud_, kToken, 0);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  root_.Write(kEndpointsFile, "devices_port=" + std::to_string(cloud_->port()) +
                                  "\nadmin_port=" + std::to_string((*server)->port()) + "\n");
  root_.Write(kTokenFile, std::string(kToken) + "\n");
  auto client = AdminClient::ForStateFolder(State());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto enrolled = client->Request("POST", "/api/enrol", Enrolment());
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().message();
  EXPECT_EQ(enrolled->status, 200u) << enrolled->body;
  auto page = client->Request("GET", "/", "");
  ASSERT_TRUE(page.has_value());
  EXPECT_THAT(page->body, HasSubstr("pc-17"));

  root_.Write(kTokenFile, "not-the-token\n");
  auto refused = AdminClient::ForStateFolder(State())->Request("POST", "/api/devices/x/approve", "");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401u);

  server->reset();
  auto gone = client->Request("GET", "/", "");
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error().message(), HasSubstr("does not answer"));
  std::filesystem::remove(root_.Path(kEndpointsFile));
  EXPECT_THAT(AdminClient::ForStateFolder(State()).error().message(), HasSubstr("no development cloud has run on"));
}

}  // namespace
}  // namespace z7::devcloud
