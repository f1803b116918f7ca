#include "lib/ipc/server.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/ipc/respond.h"
#include "test/support/ipc_client.h"
#include "test/support/temp_root.h"

namespace z7::ipc {
namespace {

using namespace std::chrono_literals;
using testing::Client;

const std::string kUnknown = R"({"success":false,"data":{"code":2,"reason":"invalid request"}})";
const srp::SecretBytes kSessionKey(32, 0x5a);

std::string Frame(std::string_view body) { return std::string(body) + std::string(kDelimiter); }

// Answers with the raw data it was given and counts the responses it saw afterwards.
class EchoHandler : public IHandler {
 public:
  explicit EchoHandler(Json extra = nullptr) : extra_(std::move(extra)) {}
  Response Handle(std::string_view data) override {
    ++handled;
    Response response;
    response.SetData(true, extra_.is_null() ? Json{{"echo", data}} : extra_);
    return response;
  }
  void AfterHandle(const Response& response) override {
    if (response.success) ++after;
  }
  std::atomic<int> handled{0};
  std::atomic<int> after{0};

 private:
  Json extra_;
};

// Signs in without SRP: answers like a successful handshake and hands out a fixed key, or
// fails like a refused one.
base::Result<srp::SecretBytes> FakeHandshake(std::string_view data, ChannelPipe& channel, const SignInScope&) {
  ResponseWithError response;
  if (data != R"("good")") {
    response.SetErrorCode(code::kWrongProof, "challenge failed");
    responseClient(response.ToJson(), channel);
    return base::Unexpected(base::Error("wrong proof"));
  }
  response.success = true;
  responseClient(response.ToJson(), channel);
  return kSessionKey;
}

size_t CountEntries(const char* folder) {
  size_t n = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

// What each open descriptor of this process points at, for a failure message.
std::string DescribeOpenDescriptors() {
  std::string out;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[256] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
      out += std::string(entry->d_name) + " -> " + (n > 0 ? std::string(target, n) : "?") + "\n";
    }
    ::closedir(dir);
  }
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_.AddRoute("echo", Config{false, echo_});
    routes_.AddRoute("secret", Config{true, secret_});
    routes_.AddRoute("bad_utf8", Config{false, bad_utf8_});
  }
  // A closed server has waited for its connection tasks, but their threads may still be on
  // their way out: the next case starts once they are gone, so that its counts start from a
  // settled process (run whole, a case with hundreds of clients left them to the next one).
  void TearDown() override {
    Stop();
    server_.reset();  // its listener's hang-up watch is a thread of its own
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (CountEntries("/proc/self/task") > threads_at_start_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }

  void Start(Handshake handshake = FakeHandshake, SocketAccess access = SocketAccess::kOwnerOnly,
             ServerLimits limits = {}) {
    auto server = NewServer(path_, routes_, std::move(handshake), access, limits);
    ASSERT_OK(server);
    server_ = std::move(*server);
    loop_ = std::thread([this] {
      while (server_->Handle()) {}
    });
  }
  void Stop() {
    if (server_) {
      ASSERT_OK(server_->Close());
    }
    if (loop_.joinable()) loop_.join();
  }

  z7::testing::TempRoot root_;
  const std::string path_ = root_.Path(std::string(kPipeName));
  const size_t threads_at_start_ = CountEntries("/proc/self/task");
  std::shared_ptr<EchoHandler> echo_ = std::make_shared<EchoHandler>();
  std::shared_ptr<EchoHandler> secret_ = std::make_shared<EchoHandler>(Json{{"secret", "s3"}});
  std::shared_ptr<EchoHandler> bad_utf8_ = std::make_shared<EchoHandler>(Json{{"name", "\xff\xfe"}});
  Router routes_ = NewRouter();
  std::unique_ptr<Server> server_;
  std::thread loop_;
};

TEST_F(ServerTest, TwoRequestsInOneWriteAreAnsweredInOrder) {
  Start();
  Client client(path_);
  client.SendRaw(Frame(R"({"action":"echo","data":1})") + Frame(R"({"action":"echo","data":2})"));
  EXPECT_EQ(client.Receive(), R"({"success":true,"data":{"echo":"1"}})");
  EXPECT_EQ(client.Receive(), R"({"success":true,"data":{"echo":"2"}})");
}

// Every request on one connection, in turn: each gets its answer and the connection goes on.
TEST_F(ServerTest, RequestsGetTheirAnswersAndTheConnectionContinues) {
  struct Case {
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"hello", kUnknown},
      {"[1,2]", kUnknown},
      {R"({"action":5})", kUnknown},
      {R"({"action":"auth"} garbage)", kUnknown},
      {R"({"action":"reboot"})", kUnknown},
      {R"({"action":"echo","data":66e2222222222})", kUnknown},  // a number past any double
      {R"({"action":"echo"})", R"({"success":true,"data":{"echo":""}})"},
      {R"({"ACTION":"echo","Data":{"a":[1,null]},"extra":true})",
       R"({"success":true,"data":{"echo":"{\"a\":[1,null]}"}})"},
      {R"({"action":"echo","data":"x"})", R"({"success":true,"data":{"echo":"\"x\""}})"},
      {R"({"action":"echo","data":null})", R"({"success":true,"data":{"echo":"null"}})"},
      {R"({"action":"secret","data":{}})", R"({"success":false,"data":{"code":4,"reason":"action requires"}})"},
      {R"({"action":"bad_utf8"})", R"({"success":false,"data":{"code":1,"reason":"encode response failed"}})"},
  };
  Start();
  Client client(path_);
  for (const Case& c : cases) {
    client.Send(c.body);
    EXPECT_EQ(client.Receive(), c.answer) << c.body;
  }
  EXPECT_EQ(secret_->handled, 0);
  EXPECT_EQ(echo_->after, 4);
  EXPECT_EQ(bad_utf8_->handled, 1);
}

TEST_F(ServerTest, FrameMustFitInSixtyFourKibibytes) {
  Start();
  Client client(path_);
  client.SendRaw(Frame(std::string(65523, 'x')));
  EXPECT_EQ(client.Receive(), kUnknown);
  client.SendRaw(Frame(std::string(65524, 'x')));
  EXPECT_EQ(client.Receive(), std::nullopt);  // the server ended the connection
}

TEST_F(ServerTest, FinalFrameWithoutDelimiterIsServedAtEndOfInput) {
  Start();
  Client client(path_);
  client.SendRaw(R"({"action":"echo","data":7})");
  client.ShutdownWrite();
  EXPECT_EQ(client.Receive(), R"({"success":true,"data":{"echo":"7"}})");
  EXPECT_EQ(client.Receive(), std::nullopt);
}

TEST_F(ServerTest, SignedInConnectionIsEncryptedBothWays) {
  Start();
  Client client(path_);
  client.Send(R"({"action":"auth","data":"bad"})");
  EXPECT_EQ(client.Receive(), R"({"success":false,"error":{"code":3,"reason":"challenge failed"}})");
  client.Send(R"({"action":"secret"})");
  EXPECT_EQ(client.Receive(), R"({"success":false,"data":{"code":4,"reason":"action requires"}})");

  client.Send(R"({"action":"auth","data":"good"})");
  EXPECT_EQ(client.Receive(), R"({"success":true,"error":{"code":0,"reason":""}})");
  client.Encrypt(kSessionKey);
  client.Send(R"({"action":"secret"})");
  EXPECT_EQ(client.Receive(), R"({"success":true,"data":{"secret":"s3"}})");

  client.SendRaw(Frame(R"({"action":"echo"})"));  // plaintext can no longer be opened
  client.ShutdownWrite();
  EXPECT_EQ(client.Receive(), std::nullopt);
  EXPECT_EQ(echo_->handled, 0);
  // The after-step runs once the answer is written, so it is certain only now that the
  // server has moved on to (and ended) the connection.
  EXPECT_EQ(secret_->after, 1);
}

TEST_F(ServerTest, CloseEndsIdleConnectionsAndSecondCloseReturnsAtOnce) {
  Start();
  Client idle(path_);
  Client busy(path_);
  busy.Send(R"({"action":"echo","data":1})");
  ASSERT_EQ(busy.Receive(), R"({"success":true,"data":{"echo":"1"}})");

  ASSERT_OK(server_->Close());
  EXPECT_EQ(idle.Receive(), std::nullopt);
  EXPECT_EQ(busy.Receive(), std::nullopt);
  EXPECT_FALSE(z7::testing::Exists(path_));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_OK(server_->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // generous: no wait for anything
  loop_.join();
}

// Like the pipe's instance limit: one client more than the limit waits until one leaves.
TEST_F(ServerTest, ClientBeyondTheInstanceLimitWaitsForAFreeInstance) {
  Start();
  std::vector<std::unique_ptr<Client>> served;
  for (size_t i = 0; i < kMaxInstances; ++i) {
    served.push_back(std::make_unique<Client>(path_));
    served.back()->Send(R"({"action":"echo"})");
    ASSERT_OK(served.back()->Receive()) << i;
  }
  Client waiting(path_);
  ASSERT_TRUE(waiting.connected());
  waiting.Send(R"({"action":"echo","data":9})");
  EXPECT_FALSE(waiting.WaitReadable(300));
  served.pop_back();
  EXPECT_EQ(waiting.Receive(), R"({"success":true,"data":{"echo":"9"}})");
}

TEST_F(ServerTest, ParallelClientsGetTheirOwnAnswers) {
  Start();
  std::vector<std::thread> clients;
  std::atomic<int> right{0};
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      Client client(path_);
      for (int i = 0; i < 50; ++i) {
        const std::string data = std::to_string(c * 1000 + i);
        client.Send(R"({"action":"echo","data":)" + data + "}");
        if (client.Receive() == R"({"success":true,"data":{"echo":")" + data + R"("}})") ++right;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(right, 400);
}

// A client that sends no whole request in time, or not the rest of its handshake, loses its
// connection; one that keeps to the limits is served on.
TEST_F(ServerTest, AClientThatKeepsItsConnectionWithoutAWholeRequestIsClosed) {
  Start(
      [](std::string_view, ChannelPipe& channel, const SignInScope&) -> base::Result<srp::SecretBytes> {
        auto next = channel.Read();  // the handshake's next frame
        if (!next || !next->has_value()) return base::Unexpected(base::Error("no next frame"));
        return kSessionKey;
      },
      SocketAccess::kOwnerOnly, {.request_wait = 300ms, .request_frames = 300ms});
  Client idle(path_), half_sent(path_), handshaking(path_), polite(path_);
  half_sent.SendRaw(R"({"action":"echo")");
  handshaking.Send(R"({"action":"auth","data":"good"})");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(150ms);
    polite.Send(R"({"action":"echo","data":1})");
    ASSERT_EQ(polite.Receive(), R"({"success":true,"data":{"echo":"1"}})") << i;
  }
  for (Client* closed : {&idle, &half_sent, &handshaking}) EXPECT_EQ(closed->Receive(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// The handshake learns that its client has hung up while it waits for something else.
TEST_F(ServerTest, AHandshakeLearnsThatItsClientHasHungUp) {
  std::atomic<bool> noticed{false};
  Start([&](std::string_view, ChannelPipe&, const SignInScope& scope) -> base::Result<srp::SecretBytes> {
    noticed = scope.client_gone != nullptr && scope.client_gone->WaitFor(10s);
    return base::Unexpected(base::Error("client gone"));
  });
  const auto start = std::chrono::steady_clock::now();
  {
    Client leaving(path_);
    leaving.Send(R"({"action":"auth","data":"good"})");
    std::this_thread::sleep_for(100ms);
  }
  Stop();
  EXPECT_TRUE(noticed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// On the socket for everyone one user id has its few connections; more are closed at once,
// and a place that is given back serves the next.
TEST_F(ServerTest, OneUserIdHoldsAtMostItsShareOfTheSocketForEveryone) {
  Start(FakeHandshake, SocketAccess::kEveryUser, {.connections_per_peer = 3});
  std::vector<std::unique_ptr<Client>> served;
  for (int i = 0; i < 3; ++i) {
    served.push_back(std::make_unique<Client>(path_));
    served.back()->Send(R"({"action":"echo","data":1})");
    ASSERT_OK(served.back()->Receive()) << i;
  }
  Client refused(path_);
  EXPECT_EQ(refused.Receive(), std::nullopt);
  served.pop_back();
  // The server has to see the departure before the place is free again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    Client next(path_);
    if (next.TrySend(R"({"action":"echo","data":2})") && next.Receive() == R"({"success":true,"data":{"echo":"2"}})") {
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the place given back serves nobody";
}

// Thousands of clients come and go, some mid-request, some silent: afterwards the process
// holds no more descriptors and threads than before.
TEST_F(ServerTest, DroppedConnectionsLeaveNothingBehind) {
  Start();
  const size_t fds = CountEntries("/proc/self/fd");
  const size_t threads = CountEntries("/proc/self/task");
  for (int i = 0; i < 3000; ++i) {
    Client client(path_);
    ASSERT_TRUE(client.connected()) << i;
    if (i % 3 == 1) client.SendRaw(R"({"action":"echo"})");
    if (i % 3 == 2) client.SendRaw(Frame(R"({"action":"echo"})"));
  }
  // The server accepts in the order clients connected. Once one more client has had its
  // answer, every dropped client has been accepted, and from then on the counts only fall.
  // Without this round trip the wait below could see the baseline while dropped clients still
  // sat in the listen backlog, and their descriptors and threads would appear after it.
  {
    Client last(path_);
    last.Send(R"({"action":"echo","data":1})");
    ASSERT_EQ(last.Receive(), R"({"success":true,"data":{"echo":"1"}})");
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((CountEntries("/proc/self/task") > threads || CountEntries("/proc/self/fd") > fds) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds) << DescribeOpenDescriptors();
}

}  // namespace
}  // namespace z7::ipc
