// The signed connection against the local test cloud over real TLS on loopback.
#include "lib/websocket/connection.h"

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "lib/base/encoding.h"
#include "lib/base/signal.h"
#include "lib/websocket/conversation.h"
#include "lib/websocket/log.h"
#include "lib/websocket/tls_connection.h"
#include "test/support/connect_proxy.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"
#include "test/support/test_cloud.h"
#include "test/support/test_keys.h"

namespace z7::websocket {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

class Recorder : public MessageHandlerInterface {
 public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  void Handle(const protocol::Body& parsed) override {
    const std::string_view body = parsed.text();
    std::lock_guard guard(mu_);
    seen.push_back(name_ + ":" + std::string(body));
  }
  static std::vector<std::string> Seen() {
    std::lock_guard guard(mu_);
    return seen;
  }
  static inline std::mutex mu_;
  static inline std::vector<std::string> seen;

 private:
  std::string name_;
};

// A listener that answers every connection with one fixed reply (or nothing) and closes.
class FixedReplyServer {
 public:
  // Port 0 lets the system pick a free port, which `address` reports. The acceptor is already
  // listening when the constructor returns, so a client may connect before the thread reaches
  // accept. The thread takes one connection and ends, so each further dial needs a new server.
  explicit FixedReplyServer(std::string reply, bool answer = true)
      : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, reply = std::move(reply), answer] {
      boost::system::error_code ec;
      net::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      net::streambuf request;
      if (answer) {
        // The request is read up to its blank line before the reply goes out; closing a socket
        // with unread input can reset the connection and lose the reply.
        net::read_until(socket, request, "\r\n\r\n", ec);
        net::write(socket, net::buffer(reply), ec);
      } else {
        // Keeps the accepted socket open without a byte of answer, so the client can only leave by
        // its own timeout.
        stop_.Wait();
      }
    });
  }
  // A connection of our own releases an accept still waiting; closing the acceptor from
  // this thread instead would race with that accept.
  ~FixedReplyServer() {
    // Releases a silent server that has already accepted; the connection below releases one still
    // waiting in accept.
    stop_.Fire();
    boost::system::error_code ignored;
    net::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    // An answering server that accepted this connection is now in read_until; the close gives it
    // end of file, without which the join would wait forever.
    wake.close(ignored);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  net::io_context io_;
  net::ip::tcp::acceptor acceptor_;
  base::Signal stop_;
  std::thread thread_;
};

class ConnectionTest : public ::testing::Test {
 protected:
  // The device key and the certificates are made once and shared by the tests of this suite; the
  // root and the cloud are new for each test.
  static void SetUpTestSuite() {
    key_ = new testing::RsaKeyPair(testing::GenerateRsaKey());
    pki_ = new testing::TestPki(testing::MakeTestPki({"localhost"}));
  }
  void SetUp() override {
    // Proxy settings inherited from the shell, or left by an earlier test in this process, would
    // divert the dial.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);
    root_.Write("ca.pem", pki_->ca_cert_pem);
    // Makes the test authority the trusted one. Setting it before each test also undoes the
    // changes of tests that point it elsewhere.
    setenv("SSL_CERT_FILE", root_.Path("ca.pem").c_str(), 1);
    cloud_ = std::make_unique<testing::TestCloud>(
        testing::TestCloudOptions{pki_->server_cert_pem, pki_->server_key_pem, key_->public_key_pem});
  }
  std::string Domain() const { return "localhost:" + std::to_string(cloud_->port()); }
  base::Result<std::shared_ptr<ConnectionInterface>> Dial(const std::string& key,
                                                          std::chrono::milliseconds timeout = 10s) {
    return GetConnection("BIOS-1", "acme", Domain(), key, timeout);
  }

  static inline testing::RsaKeyPair* key_;
  static inline testing::TestPki* pki_;
  testing::TempRoot root_;
  std::unique_ptr<testing::TestCloud> cloud_;
};

TEST_F(ConnectionTest, SignedDeviceTalksOnSeveralChannelsAndEitherSideEndsTheConversation) {
  for (const bool cloud_closes : {true, false}) {
    SCOPED_TRACE(cloud_closes ? "cloud drops" : "agent closes");
    Recorder::seen.clear();
    auto conn = Dial(key_->private_key_base64);
    ASSERT_OK(conn);
    EXPECT_EQ(cloud_->WaitForDevice(5s), R"({"tenant":"acme","role":"device","uuid":"BIOS-1"})");

    Conversation conversation;
    conversation.Arm(*conn);
    auto table = std::make_shared<MessageRoute>();
    (*table)["deviceStatus"] = std::make_shared<Recorder>("status");
    (*table)["user"] = std::make_shared<Recorder>("user");
    conversation.SetRouteMap(table);
    base::Signal ran;
    std::thread runner([&] {
      conversation.Run();
      ran.Fire();
    });

    ASSERT_TRUE(cloud_->Send(R"({"channel":"deviceStatus","data":{"status":"approved"}})"));
    ASSERT_TRUE(cloud_->Send(R"({"channel":"user","data":{"users":[]}})"));
    ASSERT_TRUE(cloud_->Send(R"({"channel":"deviceStatus","data":{"status":"restricted"}})"));
    ASSERT_OK(conversation.BufferResponse("deviceMetaKey", protocol::GetDeviceMetaKey{}));
    ASSERT_OK(conversation.BufferResponse("user", protocol::GetUsers{{{"u1", 3}}, "ID"}));
    EXPECT_EQ(cloud_->Receive(5s), R"({"channel":"deviceMetaKey","data":{}})");
    EXPECT_EQ(cloud_->Receive(5s), R"({"channel":"user","data":{"users":[{"id":"u1","version":3}],"idType":"ID"}})");
    ASSERT_TRUE(cloud_->Send(R"({"channel":"user","data":{"users":null}})"));
    EXPECT_EQ(cloud_->Receive(300ms), std::nullopt);

    if (cloud_closes) {
      cloud_->Drop();
    } else {
      (*conn)->Close();
    }
    ASSERT_TRUE(ran.WaitFor(5s)) << "the conversation did not end";
    runner.join();
    EXPECT_EQ(Recorder::Seen(),
              (std::vector<std::string>{R"(status:{"status":"approved"})", R"(user:{"users":[]})",
                                        R"(status:{"status":"restricted"})", R"(user:{"users":null})"}));
  }
}

TEST_F(ConnectionTest, CloudRefusesASignatureByAnotherKey) {
  // A well-formed key whose public half the cloud does not hold: signing succeeds locally and the
  // refusal comes from the cloud.
  const testing::RsaKeyPair stranger = testing::GenerateRsaKey();
  auto conn = Dial(stranger.private_key_base64);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(cloud_->refused(), 1);
}

TEST_F(ConnectionTest, BadKeyFailsBeforeAnythingIsSent) {
  // The error arises in getSignData, before DialTls is called, so the cloud sees no device.
  auto conn = Dial("not-a-key");
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().message().starts_with("private key decode error")) << conn.error().message();
  EXPECT_EQ(cloud_->WaitForDevice(100ms), std::nullopt);
}

TEST_F(ConnectionTest, ServerThatIsNotTrustedOrNamesAnotherHostIsRefused) {
  // This authority also issues for "localhost", but the running cloud still presents the
  // certificate of the first one. The name matches and only the trust in the issuer is missing.
  const testing::TestPki other_ca = testing::MakeTestPki({"localhost"});
  root_.Write("other-ca.pem", other_ca.ca_cert_pem);
  setenv("SSL_CERT_FILE", root_.Path("other-ca.pem").c_str(), 1);
  auto untrusted = Dial(key_->private_key_base64);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().message().find("certificate verify failed"), std::string::npos)
      << untrusted.error().message();

  // The reverse case: the issuer is now trusted, but the certificate names another host than the
  // "localhost" being dialed. The device key stays the same, so the signature cannot be the cause.
  const testing::TestPki elsewhere = testing::MakeTestPki({"cloud.elsewhere.test"});
  root_.Write("elsewhere-ca.pem", elsewhere.ca_cert_pem);
  setenv("SSL_CERT_FILE", root_.Path("elsewhere-ca.pem").c_str(), 1);
  cloud_ = std::make_unique<testing::TestCloud>(
      testing::TestCloudOptions{elsewhere.server_cert_pem, elsewhere.server_key_pem, key_->public_key_pem});
  auto wrong_name = Dial(key_->private_key_base64);
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_NE(wrong_name.error().message().find("certificate verify failed"), std::string::npos)
      << wrong_name.error().message();
  EXPECT_EQ(cloud_->WaitForDevice(100ms), std::nullopt);
}

TEST_F(ConnectionTest, DialFailuresAreReported) {
  { FixedReplyServer closed_port(""); }  // the port is free again: nobody listens
  // Accepts the connection and never speaks TLS, so the dial has to give up on its own after 300
  // ms.
  FixedReplyServer silent("", /*answer=*/false);
  auto stalled = GetConnection("BIOS-1", "acme", silent.address(), key_->private_key_base64, 300ms);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_NE(stalled.error().message().find("i/o timeout"), std::string::npos) << stalled.error().message();

  // Nothing normally listens on port 1, so the connect is refused at once and the 5 s bound is not
  // what ends it.
  auto nobody = GetConnection("BIOS-1", "acme", "127.0.0.1:1", key_->private_key_base64, 5s);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_NE(nobody.error().message().find("refused"), std::string::npos) << nobody.error().message();
}

// Name servers out of reach: the lookup hangs, the dial still returns by its bound and
// leaves the lookup to finish on its own.
TEST_F(ConnectionTest, HangingNameLookupDoesNotHoldTheDial) {
  // Shared with the lookup by value, because the abandoned lookup can still be running after
  // DialTls has returned; a reference to a local could dangle.
  auto release = std::make_shared<base::Signal>();
  DialTarget target{
      .host = "cloud.example", .port = "443", .path = "/ws/v1/websocket", .headers = {}, .timeout = 300ms};
  target.lookup = [release](const std::string&) -> base::Result<std::vector<std::string>> {
    release->Wait();
    return std::vector<std::string>{"127.0.0.1"};
  };
  auto hung = DialTls(target);
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().message(), "dial wss://cloud.example:443/ws/v1/websocket: lookup cloud.example: i/o timeout");
  // Lets the abandoned lookup return instead of staying blocked.
  release->Fire();

  // A lookup that fails at once: its own message takes the place of "i/o timeout" behind the same
  // prefix.
  target.lookup = [](const std::string&) -> base::Result<std::vector<std::string>> {
    return base::Unexpected(base::Error("Name or service not known"));
  };
  auto unknown = DialTls(target);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(),
            "dial wss://cloud.example:443/ws/v1/websocket: lookup cloud.example: Name or service not known");
}

TEST_F(ConnectionTest, SignedConnectionThroughAConnectProxy) {
  testing::ConnectProxy proxy;
  setenv("https_proxy", ("http://" + proxy.address()).c_str(), 1);
  auto conn = Dial(key_->private_key_base64);
  ASSERT_OK(conn);
  // The cloud verified the signature made for the request it received through the tunnel.
  EXPECT_EQ(cloud_->WaitForDevice(5s), R"({"tenant":"acme","role":"device","uuid":"BIOS-1"})");
  EXPECT_EQ(cloud_->refused(), 0);
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT " + Domain() + " HTTP/1.1"});
  ASSERT_OK((*conn)->WriteMessage(kTextMessage, R"({"channel":"deviceStatus","data":{}})"));
  EXPECT_EQ(cloud_->Receive(5s), R"({"channel":"deviceStatus","data":{}})");
  ASSERT_TRUE(cloud_->Send(R"({"channel":"deviceStatus","data":{"status":"approved"}})"));
  auto frame = (*conn)->ReadMessage();
  ASSERT_OK(frame);
  EXPECT_EQ(frame->data, R"({"channel":"deviceStatus","data":{"status":"approved"}})");
  (*conn)->Close();
}

TEST_F(ConnectionTest, ProxyThatRefusesOrBabblesFailsTheDial) {
  struct Case {
    const char* reply;
    const char* error;
  };
  // The first reply is valid HTTP and is reported as a refusal. The second cannot be parsed, so
  // only the prefix common to dial errors is checked.
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "refused CONNECT"},
      {"garbage that is not HTTP\r\n\r\n", "dial wss://"},
  };
  for (const Case& c : cases) {
    // A new server for each case, as one serves a single connection.
    FixedReplyServer proxy(c.reply);
    setenv("https_proxy", ("http://" + proxy.address()).c_str(), 1);
    auto conn = Dial(key_->private_key_base64, 5s);
    ASSERT_FALSE(conn.has_value()) << c.reply;
    EXPECT_NE(conn.error().message().find(c.error), std::string::npos) << conn.error().message();
  }
}

TEST_F(ConnectionTest, BinaryFrameOrDropMidFrameEndsTheConversation) {
  for (const bool binary : {true, false}) {
    auto conn = Dial(key_->private_key_base64);
    ASSERT_OK(conn);
    ASSERT_OK(cloud_->WaitForDevice(5s));
    Conversation conversation;
    conversation.Arm(*conn);
    base::Signal ran;
    std::thread runner([&] {
      conversation.Run();
      ran.Fire();
    });
    if (binary) {
      ASSERT_TRUE(cloud_->SendBinary("\x01\x02"));
    } else {
      cloud_->DropMidFrame();
    }
    EXPECT_TRUE(ran.WaitFor(5s)) << (binary ? "binary frame" : "drop mid-frame");
    (*conn)->Close();  // let a stuck Run end before the join
    runner.join();
    EXPECT_TRUE(conversation.isDone());
  }
}

// Captures the component's log lines.
class LogLines : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard guard(mu_);
    all_ += std::string(line) + "\n";
  }
  std::string All() {
    std::lock_guard guard(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::string all_;
};

TEST(CollectConnectionInfo, FirstMissingPieceIsLoggedAndReturned) {
  testing::TempRoot root;
  root.MakeDataFolder();
  utils::ConfigManager config{testing::DataFolderOf(root)};
  const auto key2 = crypto::Key2Manager::InDataFolder(config, testing::DataFolderOf(root));
  auto log = std::make_shared<LogLines>();
  Log().SetSink(log);
  ASSERT_FALSE(collectConnectionInfo(config, key2).has_value());
  EXPECT_NE(log->All().find("GetConfig for tenant failed"), std::string::npos) << log->All();

  root.Write(root.DataFolder().substr(root.path().size() + 1) + "/tenant", "acme");
  ASSERT_FALSE(collectConnectionInfo(config, key2).has_value());
  EXPECT_NE(log->All().find("GetConfig for domain failed"), std::string::npos) << log->All();

  root.Write(root.DataFolder().substr(root.path().size() + 1) + "/domain", "cloud.example");
  ASSERT_FALSE(collectConnectionInfo(config, key2).has_value());  // no sealed device key in this root
  EXPECT_NE(log->All().find("GetPrivateKey failed"), std::string::npos) << log->All();
}

}  // namespace
}  // namespace z7::websocket
