// The development cloud as an administrator drives it: enrolment with its random-key record,
// standing changes that survive a restart, the token on every change, and a page that shows
// device-supplied text as text. (A real agent against it runs in the demo test.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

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

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the cloud inside the test process and drives it mostly by calling HandleAdminRequest
// directly, so those cases check status and body without a socket. The fixture holds one cloud
// over a temporary state folder; Start replaces the cloud but keeps the folder, which is what
// makes a second call a restart. The last cases use real sockets instead: the admin socket file,
// the page port and the device port. StatusPageTest needs no cloud at all.
constexpr const char* kToken = "0123456789abcdef";
constexpr const char* kDeviceId = "4c4c4544-0042-3510-8052-b4c04f4e3232";

class DevCloudTest : public ::testing::Test {
 public:
  // Made once for the suite, as RSA key generation is slow and the cases only read the results.
  // They must exist before Enrolment is called without a key.
  static void SetUpTestSuite() {
    pki_ = new z7::testing::TestPki(z7::testing::MakeTestPki({"localhost"}));
    key_ = new z7::testing::RsaKeyPair(z7::testing::GenerateRsaKey());
    other_key_ = new z7::testing::RsaKeyPair(z7::testing::GenerateRsaKey());
  }

  void SetUp() override { Start(); }

  // Runs before each test, and again inside a test to act as a restart. The old cloud is destroyed
  // first, so two clouds never work on the same state folder at once.
  void Start() {
    cloud_.reset();
    // Naming the hash type keeps each start quick: the default is pbkdf2-sha256 with 100000
    // iterations, which would run for this user every time.
    auto directory = Directory::Parse(R"({"tenant":"demo","users":[{"id":"u-1","username":"alice","password":"pw",
                                          "hashType":"sha256-salt-password"}]})",
                                      "test", kTestSaltSecret);
    ASSERT_OK(directory);
    // The options are filled by position: TLS identity, listen address, port, state folder. A
    // field added ahead of these in DevCloudOptions would shift them. Port 0 takes any free port,
    // and the members left out keep their defaults, so no upgrade limit applies.
    auto cloud = DevCloud::Start(std::move(*directory),
                                 {{pki_->server_cert_pem, pki_->server_key_pem}, "127.0.0.1", 0, State()});
    ASSERT_OK(cloud);
    cloud_ = std::move(*cloud);
  }

  std::string State() const { return root_.path(); }

  // The device identifier and the 32 bytes of 0x2a are fixed, so equal arguments give the same
  // record, and a changed public key gives another identity under the same identifier. The
  // enrolment test needs both. The default key is read through key_ at the time of each call.
  static std::string Enrolment(const std::string& hostname = "pc-17", const std::string& tenant = "demo",
                               const std::string& public_key = key_->public_key_pem) {
    return tools::EncodeEnrolment({tenant, kDeviceId, hostname, public_key, std::vector<std::uint8_t>(32, 0x2a)});
  }

  // The first kToken is the one the handler expects; `token` is the one the caller presents, so a
  // test can send a wrong one.
  AdminReply Post(const std::string& target, const std::string& body = "", const std::string& token = kToken) {
    return HandleAdminRequest(*cloud_, kToken, "POST", target, "Bearer " + token, body);
  }
  // Sends an empty authorization value: reading needs no token here, only changes do.
  AdminReply Get(const std::string& target) { return HandleAdminRequest(*cloud_, kToken, "GET", target, "", ""); }

  static inline z7::testing::TestPki* pki_;
  static inline z7::testing::RsaKeyPair* key_;
  static inline z7::testing::RsaKeyPair* other_key_;
  // Declared before cloud_, so it is destroyed after it and the state folder outlasts the cloud
  // that writes there.
  z7::testing::TempRoot root_;
  std::unique_ptr<DevCloud> cloud_;
};

TEST_F(DevCloudTest, EnrolmentGivesARandomKeySealedUnderTheMasterKeyTheDeviceWillReceive) {
  const AdminReply reply = Post("/api/enrol", Enrolment());
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto record = tools::DecodeRandomKeyRecord(reply.body);
  ASSERT_OK(record);
  EXPECT_EQ(record->device_id, kDeviceId);

  // The master key as kept for the device opens the record, and is 32 bytes.
  const json registry = json::parse(base::ReadWholeFile(State() + "/devices.json").value());
  const auto master = base::Base64Decode(registry["devices"][kDeviceId]["master_key"].get<std::string>());
  ASSERT_OK(master);
  // AES-GCM authenticates what it opens, so success proves that the key in the registry file is
  // the one the record was sealed under; another key would give an error, not wrong bytes.
  auto random_key = crypto::Decrypt(record->sealed_random_key, crypto::AsBytes(*master));
  ASSERT_OK(random_key);
  EXPECT_EQ(random_key->size(), 32u);
  struct stat info {};
  ASSERT_EQ(::stat((State() + "/devices.json").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries; 0600 leaves reading and writing
  // to the owner alone.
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
  // A well-formed record for another tenant conflicts with this cloud and gives 409, while a
  // record that lacks a field cannot be read and gives 400.
  const AdminReply tenant = Post("/api/enrol", Enrolment("pc-17", "acme"));
  EXPECT_EQ(tenant.status, 409u);
  EXPECT_THAT(tenant.body, HasSubstr("set up for tenant 'acme', but this cloud serves 'demo'"));
  const AdminReply malformed = Post("/api/enrol", R"({"version":1,"tenant":"demo"})");
  EXPECT_EQ(malformed.status, 400u);
  EXPECT_THAT(malformed.body, HasSubstr("'device_id' is missing"));

  // The token is checked before the target is looked up: device x does not exist, yet the answer
  // is 401 and not 404. The body is a valid enrolment, so at /api/enrol nothing but the token can
  // be the reason for the refusal.
  for (const char* target : {"/api/enrol", "/api/devices/x/approve", "/api/users/alice"}) {
    EXPECT_EQ(Post(target, Enrolment(), "wrong-token-0000").status, 401u) << target;
    // The same request with no authorization at all, rather than a wrong one.
    EXPECT_EQ(HandleAdminRequest(*cloud_, kToken, "POST", target, "", Enrolment()).status, 401u) << target;
  }
  // The 401 replies alone would not show that the enrolment was left undone.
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
  // No device ever connects in this test, so the change succeeds and reaches nobody.
  EXPECT_EQ(json::parse(user.body)["devices_told"], 0);
  // The uid must be an integer; text is a fault of the request, hence 400.
  EXPECT_EQ(Post("/api/users/alice", R"({"uid":"x"})").status, 400u);

  // The new cloud must read the device and its approval back from the state folder. The directory,
  // by contrast, is handed in afresh.
  Start();
  const json devices = json::parse(Get("/api/devices").body);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["status"], "approved");
  EXPECT_EQ(devices[0]["connected"], false);
  // Searches the whole JSON text, names and values alike, so neither a key nor a field such as
  // master_key may appear. A harmless new field with "key" in its name would fail here too.
  EXPECT_THAT(devices[0].dump(), Not(HasSubstr("key")));
  EXPECT_EQ(Post(device + "/restrict").status, 200u);
  EXPECT_EQ(json::parse(Get("/api/devices").body)[0]["status"], "restricted");
}

// Memory and storage in the units people read, the boot time as a date, the raw value beside.
TEST(StatusPageTest, ReportedNumbersReadAsPeopleReadThem) {
  // Units step by 1024: 17179869184 / 1024^3 is 16.0 GiB and 1536 / 1024 is 1.5 KiB, while 512
  // stays in bytes without a decimal. The "uptime" value is read as the moment of boot in seconds
  // since 1970, not as a duration. Other names, and text where a number is usual, pass through
  // unchanged.
  const std::pair<std::pair<const char*, nlohmann::ordered_json>, std::string> cases[] = {
      {{"memory", 17179869184}, "16.0 GiB (17179869184)"},
      {{"storageUsage", 1536}, "1.5 KiB (1536)"},
      {{"storageTotal", 512}, "512 B (512)"},
      {{"uptime", 1704164645}, "booted 2024-01-02 03:04:05 UTC (1704164645)"},
      {{"cpuLogicalCores", 8}, "8"},
      {{"memory", "lots"}, "lots"},
  };
  for (const auto& [reported, shown] : cases) EXPECT_EQ(ReadableValue(reported.first, reported.second), shown);
}

TEST_F(DevCloudTest, ThePageShowsDeviceTextAsText) {
  ASSERT_EQ(Post("/api/enrol", Enrolment("<script>alert(1)</script>")).status, 200u);
  const AdminReply page = Get("/");
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  // This holds for the page as a whole, so the page's own markup may not contain a bare script tag
  // either.
  EXPECT_THAT(page.body, Not(HasSubstr("<script>")));
  EXPECT_THAT(page.body, HasSubstr(kDeviceId));
  EXPECT_THAT(page.body, HasSubstr("<b class=\"status\">staged</b>"));
  // The ampersand has to be replaced before the others: done last, it would turn "&lt;" into
  // "&amp;lt;". Both kinds of quote are covered because the text may stand inside an attribute
  // value.
  EXPECT_EQ(EscapeHtml(R"(<a href="x" onclick='y'>&</a>)"),
            "&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
}

TEST_F(DevCloudTest, TheCommandLineReachesTheEndpointThroughTheStateFolder) {
  auto server = AdminServer::Start(*cloud_, kToken, 0, root_.Path(kAdminSocketFile));
  ASSERT_OK(server);
  using std::filesystem::perms;
  EXPECT_EQ(
      std::filesystem::status(root_.Path(kAdminSocketFile)).permissions() & (perms::group_all | perms::others_all),
      perms::none);
  // The line feed is part of the case: the client has to drop it, or the token would not match and
  // the enrolment below would not get 200.
  root_.Write(kTokenFile, std::string(kToken) + "\n");
  auto client = AdminClient::ForStateFolder(State());
  ASSERT_OK(client);
  auto enrolled = client->Request("POST", "/api/enrol", Enrolment());
  ASSERT_OK(enrolled);
  EXPECT_EQ(enrolled->status, 200u) << enrolled->body;
  auto page = client->Request("GET", "/", "");
  ASSERT_OK(page);
  EXPECT_THAT(page->body, HasSubstr("pc-17"));

  // A client made after the file changes presents the new content, and the server, still holding
  // kToken, refuses it.
  root_.Write(kTokenFile, "not-the-token\n");
  auto refused = AdminClient::ForStateFolder(State())->Request("POST", "/api/devices/x/approve", "");
  ASSERT_OK(refused);
  EXPECT_EQ(refused->status, 401u);

  // Destroys the AdminServer inside the result, which also removes its socket file. After that the
  // client made earlier fails on its request, while a new one already fails in ForStateFolder,
  // with a different message.
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(root_.Path(kAdminSocketFile)));
  auto gone = client->Request("GET", "/", "");
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error().message(), HasSubstr("does not answer"));
  EXPECT_THAT(AdminClient::ForStateFolder(State()).error().message(), HasSubstr("no development cloud runs on"));
}

// Whoever binds the port a stopped cloud recorded learns nothing from the command line.
TEST_F(DevCloudTest, TheTokenNeverGoesToWhateverHoldsTheRecordedPort) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one; getsockname then reads it back
  // for the endpoints file.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  root_.Write(kEndpointsFile, "devices_port=1\nadmin_port=" + std::to_string(ntohs(address.sin_port)) + "\n");
  root_.Write(kTokenFile, std::string(kToken) + "\n");

  std::string heard;
  std::thread impostor([&] {
    pollfd waiting{listener, POLLIN, 0};
    // The good outcome is that nobody connects, so the wait is bounded: a plain accept would block
    // for ever and the join below with it.
    if (::poll(&waiting, 1, 1000) != 1) return;
    const int connection = ::accept(listener, nullptr, nullptr);
    const timeval limit{2, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    for (ssize_t n; (n = ::read(connection, buffer, sizeof buffer)) > 0;) heard.append(buffer, n);
    ::close(connection);
  });
  auto client = AdminClient::ForStateFolder(State());
  // Not expected to run. If a client were made after all, its request would go out and the
  // listener would record whatever it sent.
  if (client) (void)client->Request("POST", "/api/devices/x/approve", "");
  // The thread writes `heard` without a lock, so it may be read only after the join.
  impostor.join();
  ::close(listener);
  EXPECT_FALSE(client.has_value());
  EXPECT_THAT(heard, Not(HasSubstr(kToken)));
}

// A browser's port: the two pages, and only for a request that names the loopback address (a
// page elsewhere that rebinds its own name to 127.0.0.1 names its own host).
TEST_F(DevCloudTest, ThePagePortServesOnlyPagesForTheLoopbackName) {
  auto server = AdminServer::Start(*cloud_, kToken, 0, root_.Path(kAdminSocketFile));
  ASSERT_OK(server);
  const std::uint16_t port = (*server)->port();
  const struct {
    const char* method;
    std::string host;
    unsigned status;
  } cases[] = {
      {"GET", fmt::format("127.0.0.1:{}", port), 200},    {"GET", fmt::format("localhost:{}", port), 200},
      {"GET", fmt::format("evil.example:{}", port), 403}, {"GET", "127.0.0.1", 403},
      {"POST", fmt::format("127.0.0.1:{}", port), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} Host: {}", c.method, c.host));
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> request{http::string_to_verb(c.method), "/api/devices", 11};
    request.set(http::field::host, c.host);
    // The right token goes with every request, so a 403 comes from the Host or the method and not
    // from a missing token.
    request.set(http::field::authorization, std::string("Bearer ") + kToken);
    request.prepare_payload();
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    EXPECT_EQ(response.result_int(), c.status) << response.body();
  }
}

// A connection that never finishes its TLS handshake is closed after the bound.
TEST_F(DevCloudTest, ASilentDeviceConnectionIsClosed) {
  // The cloud from SetUp uses the same state folder, so it has to go before another starts there
  // with a handshake bound of one second.
  cloud_.reset();
  auto directory = Directory::Parse(R"({"tenant":"demo","users":[]})", "test", kTestSaltSecret);
  ASSERT_OK(directory);
  auto cloud = DevCloud::Start(
      std::move(*directory),
      {{pki_->server_cert_pem, pki_->server_key_pem}, "127.0.0.1", 0, State(), std::chrono::seconds(1)});
  ASSERT_OK(cloud);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((*cloud)->port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // If the cloud never closed, read would fail after ten seconds and return -1, so the test fails
  // instead of hanging.
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  const auto begin = std::chrono::steady_clock::now();
  // Zero means the other end closed the connection. Nothing was sent, so only the one-second bound
  // can have ended it; the five seconds below leave room for a slow machine.
  EXPECT_EQ(::read(fd, &byte, 1), 0) << "the cloud kept the connection open";
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  ::close(fd);
}

}  // namespace
}  // namespace z7::devcloud
