// The client library against the agent's own socket server and handshake in this process,
// and against scripted agents that misbehave.
#include "tools/signin/client/agent_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/base/encoding.h"
#include "test/support/sign_in_client.h"
#include "lib/ipc/handler/sign_in_params.h"
#include "lib/ipc/server.h"
#include "lib/srp/srp.h"
#include "test/support/temp_root.h"
#include "tools/signin/client/errors.h"
#include "tools/signin/client/password_key.h"
#include "test/support/sign_in_test_agent.h"

namespace z7::signin {
namespace {

using namespace std::chrono_literals;
using ipc::Json;
using testing::MakeUser;

constexpr std::string_view kPassword = "correct horse battery staple";

// An action that answers a fixed response and keeps the data of every request.
class RecordingHandler : public ipc::IHandler {
 public:
  explicit RecordingHandler(Json answer, bool success = true) : success_(success), answer_(std::move(answer)) {}
  ipc::Response Handle(std::string_view data) override {
    // The agent serves requests off the test's thread, which is blocked in the client call
    // meanwhile, so the list is locked here and in seen().
    std::lock_guard lock(mu_);
    seen_.emplace_back(data);
    ipc::Response response;
    response.SetData(success_, answer_);
    return response;
  }
  void AfterHandle(const ipc::Response&) override {}
  // Returns a copy, so the caller can compare it after the lock is released.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  bool success_;
  Json answer_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// root_ has to be declared before agent_, which is built from it and so is also destroyed first.
// Tests that play the agent themselves never start agent_ and use only its socket path.
class AgentClientTest : public ::testing::Test {
 public:
  std::unique_ptr<AgentClient> Connect(std::chrono::milliseconds timeout = 5s) {
    // Only the path and the general time-out are set, so look_up_timeout keeps its default and a
    // short `timeout` does not shorten the look-up. A failed connection is reported here and
    // yields a null pointer.
    auto client = AgentClient::Connect({agent_.socket_path(), timeout});
    EXPECT_OK(client);
    return client ? std::move(*client) : nullptr;
  }

  z7::testing::TempRoot root_;
  testing::TestAgent agent_{root_};
};

TEST_F(AgentClientTest, OfflineSignInEncryptsTheConnectionForAuthenticatedActions) {
  agent_.Store(MakeUser("alice", kPassword, "00ab12cd34"));
  const std::string key = "0123456789abcdef0123456789abcdef";
  auto random_key = std::make_shared<RecordingHandler>(Json{{"key", base::Base64Encode(key)}});
  // The true marks the route as needing a signed-in connection: the first call below is refused
  // with code 4, the one after SignIn is served.
  agent_.AddRoute("get_random_key", true, random_key);
  agent_.Start();

  auto client = Connect();
  ASSERT_TRUE(client);
  // The refusal is an answer from the agent, so the stream stays in step and SignIn can go on over
  // the same connection.
  auto refused = client->GetRandomKey("alice");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrAgentFailure()));
  EXPECT_EQ(refused.error().message(), "agent failed the request (code 4: action requires)");

  // The name is looked up without regard to case; the identity comes from the record.
  auto user = client->SignIn("ALICE", kPassword);
  ASSERT_OK(user);
  EXPECT_EQ(user->user_id, "id-alice");
  EXPECT_EQ(user->hash_type, kHashSha256SaltPassword);
  EXPECT_TRUE(client->signed_in());
  auto fetched = client->GetRandomKey("alice");
  ASSERT_OK(fetched);
  EXPECT_EQ(fetched->view(), key);
  // A single entry proves that the request refused before the sign-in never reached the handler.
  EXPECT_EQ(random_key->seen(), std::vector<std::string>{R"({"username":"alice"})"});
}

TEST_F(AgentClientTest, OnlineSignInTakesTheDirectorysRecord) {
  agent_.GoOnline();
  agent_.Start();
  auto client = Connect();
  ASSERT_TRUE(client);
  // SignIn blocks until the look-up is answered, so it runs on a thread of its own while the test
  // plays the directory. The test leaves the client alone until get() returns, which keeps it to
  // one thread at a time.
  auto signed_in = std::async(std::launch::async, [&] { return client->SignIn("bob", kPassword); });
  ASSERT_TRUE(agent_.AnswerLookUp(MakeUser("bob", kPassword)));
  auto user = signed_in.get();
  ASSERT_OK(user);
  EXPECT_EQ(agent_.cloud().Bodies("user"),
            std::vector<std::string>{R"({"users":[{"id":"bob","version":0}],"idType":"Username"})"});

  // A name the directory refuses (or does not know) is forbidden.
  auto second = Connect();
  auto refused = std::async(std::launch::async, [&] { return second->SignIn("mallory", kPassword); });
  user::UserCtx mallory;
  mallory.Username = "mallory";
  // The record carries nothing but the name; the forbidden flag is what decides the outcome.
  ASSERT_TRUE(agent_.AnswerLookUp(mallory, /*forbidden=*/true));
  auto answer = refused.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().Is(ErrUserForbidden())) << answer.error().message();
}

TEST_F(AgentClientTest, EachRefusalHasItsOwnErrorAndLeavesTheConnectionUsable) {
  // The first four statuses each have an error of their own; "Locked" stands for a status the
  // agent does not know and comes back as ErrUnknownUserStatus with the status in the message.
  for (const char* status : {"Disabled", "Staged", "PasswordPending", "PasswordExpired", "Locked"}) {
    agent_.Store(MakeUser(std::string("user-") + status, kPassword, "0badc0de", status));
  }
  agent_.Store(MakeUser("carol", kPassword));
  agent_.Start();
  struct Case {
    std::string name;
    std::string_view password;
    // A reference suffices because the Err functions hand out long-lived objects, whose addresses
    // InStep takes in the same way.
    const base::Error& expected;
    std::string message;
  };
  // The agent is not online here, so "nobody", who has no stored record, ends with code 6. "Guest"
  // and "velmz7iaaccount" have none either but get code 5, which shows that these names are
  // refused on their own account. An empty password is not a special case: it fails like any wrong
  // one.
  const Case cases[] = {
      {"carol", "wrong password", ErrWrongPassword(), "wrong password (code 3: challenge failed)"},
      {"carol", "", ErrWrongPassword(), "wrong password (code 3: challenge failed)"},
      {"user-Disabled", kPassword, ErrUserDisabled(), "user disabled (code 8: user disabled)"},
      {"user-Staged", kPassword, ErrUserStaged(), "user staged (code 9: user staged)"},
      {"user-PasswordPending", kPassword, ErrPasswordPending(),
       "user password pending (code 10: user password pending)"},
      {"user-PasswordExpired", kPassword, ErrPasswordExpired(),
       "user password expired (code 11: user password expired)"},
      {"user-Locked", kPassword, ErrUnknownUserStatus(), "unknown user status (code 7: unknown user status (Locked))"},
      {"nobody", kPassword, ErrDirectoryUnavailable(),
       "directory did not answer and no offline record (code 6: request server failed)"},
      {"Guest", kPassword, ErrUserForbidden(),
       "user forbidden or unknown to the directory (code 5: request server failed)"},
      {"velmz7iaaccount", kPassword, ErrUserForbidden(),
       "user forbidden or unknown to the directory (code 5: request server failed)"},
  };
  // All cases share this one client, so a refusal that left the stream out of step would make the
  // next case fail with ErrProtocol instead of its expected error.
  auto client = Connect();
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = client->SignIn(c.name, c.password);
    ASSERT_FALSE(user.has_value());
    EXPECT_TRUE(user.error().Is(c.expected));
    EXPECT_EQ(user.error().message(), c.message);
  }
  // Every refusal was answered in step: the same connection still signs in.
  auto user = client->SignIn("carol", kPassword);
  EXPECT_OK(user);
}

TEST_F(AgentClientTest, PasswordsOfEveryLengthAndOddNamesSignIn) {
  const std::string long_password(10'000, 'p');
  agent_.Store(MakeUser("empty", ""));
  agent_.Store(MakeUser("long", long_password));
  agent_.Store(MakeUser("Zoë O'Brien \"the\" \\ admin", kPassword));
  user::UserCtx stretched = MakeUser("dave", kPassword, "5a17");
  stretched.HashType = std::string(kHashPbkdf2Sha256);
  stretched.HashMeta = R"({"iterations":1000})";
  // MakeUser computed the verifier for its default hash type, so it has to be computed again after
  // HashType and HashMeta change. The salt bytes 0x5a, 0x17 are the "5a17" given to MakeUser; with
  // another salt the right password would be refused.
  stretched.SrpVerifier = *MakeVerifierHex(stretched.HashType, stretched.HashMeta, srp::Bytes{0x5a, 0x17}, kPassword);
  agent_.Store(stretched);
  agent_.Start();

  for (const auto& [name, password] :
       std::vector<std::pair<std::string, std::string>>{{"empty", ""},
                                                        {"long", long_password},
                                                        {"Zoë O'Brien \"the\" \\ admin", std::string(kPassword)},
                                                        {"dave", std::string(kPassword)}}) {
    SCOPED_TRACE(name);
    auto client = Connect();
    auto user = client->SignIn(name, password);
    EXPECT_OK(user);
  }
  auto client = Connect();
  // The password differs only in its 10,001st character, so a sign-in that cut long passwords
  // short would wrongly succeed here.
  auto wrong = client->SignIn("long", long_password + "q");
  EXPECT_TRUE(!wrong && wrong.error().Is(ErrWrongPassword()));
}

TEST_F(AgentClientTest, NamesThatCannotBeSentAreRefusedBeforeAnythingIsSent) {
  agent_.Start();
  auto client = Connect();
  // The names are empty, 257 bytes long, not valid UTF-8 or hold characters that are refused. The
  // explicit length 6 keeps the NUL and the two letters after it, which a plain C string would
  // lose.
  for (const std::string& name :
       {std::string(), std::string(257, 'a'), std::string("bad\xff"), std::string("tab\there"),
        std::string("nul\0in", 6), std::string("a^^2552*1814^^b")}) {
    SCOPED_TRACE(name);
    auto user = client->SignIn(name, kPassword);
    ASSERT_FALSE(user.has_value());
    EXPECT_TRUE(user.error().Is(ErrBadUsername())) << user.error().message();
  }
  // A client out of step would have answered ErrProtocol without sending anything, so
  // ErrAgentFailure shows that the request did reach the agent.
  EXPECT_TRUE(client->CheckMasterKey().error().Is(ErrAgentFailure()));  // still in step: unknown action
}

TEST_F(AgentClientTest, ActionsSendTheirRecordsAndReadTheirAnswers) {
  auto master = std::make_shared<RecordingHandler>(Json{{"ready", true}});
  // The upper-case key checks that the client finds "ready" without regard to case.
  auto websocket = std::make_shared<RecordingHandler>(Json{{"READY", false}});
  // An empty object is enough for the three actions whose result the client does not look at.
  auto connected = std::make_shared<RecordingHandler>(Json::object());
  auto login = std::make_shared<RecordingHandler>(Json::object());
  auto activity = std::make_shared<RecordingHandler>(Json::object());
  auto refusing = std::make_shared<RecordingHandler>(Json{{"code", 2}, {"reason", "request error"}}, false);
  agent_.AddRoute("check_master_key", false, master);
  agent_.AddRoute("check_websocket_connected", false, websocket);
  agent_.AddRoute("set_connected", false, connected);
  agent_.AddRoute("check_login", false, login);
  agent_.AddRoute("add_activity", false, activity);
  agent_.Start();

  auto client = Connect();
  EXPECT_EQ(client->CheckMasterKey(), true);
  EXPECT_EQ(client->CheckWebsocketConnected(), false);
  EXPECT_OK(client->SetConnected(false));
  // The largest 64-bit unsigned value would change if it passed through a signed integer or a
  // double on its way into the JSON.
  EXPECT_OK(client->CheckLogin(18446744073709551615ull));
  EXPECT_OK(client->AddActivity({3, 1700000000123, "alice", "login", {"tty1", "ssh"}}));
  EXPECT_EQ(connected->seen(), std::vector<std::string>{R"({"connected":false})"});
  EXPECT_EQ(login->seen(), std::vector<std::string>{R"({"process_id":18446744073709551615})"});
  // The records are compared as text, so the order of the keys counts too: they appear as
  // AddActivity lists them, not sorted.
  EXPECT_EQ(activity->seen(), std::vector<std::string>{R"({"level":3,"log_time":1700000000123,"actor":"alice",)"
                                                       R"("event":"login","display_args":["tty1","ssh"]})"});
}

// An agent played by the test: it accepts one connection and runs the script on it.
class ScriptedAgent {
 public:
  using Script = std::function<void(ipc::StringIpc&)>;
  // The socket is listening before the thread starts, so a client may dial as soon as the
  // constructor returns, even if Accept has not been reached yet.
  ScriptedAgent(const std::string& path, Script script) {
    auto listener = ipc::Listen(path);
    EXPECT_OK(listener);
    listener_ = std::move(*listener);
    thread_ = std::thread([this, script = std::move(script)] {
      auto conn = listener_->Accept();
      // Accept fails when the destructor closes the listener before any client has come; the
      // thread then just ends.
      if (!conn) return;
      ipc::StringIpc framed(**conn, ipc::kDelimiter);
      script(framed);
      // Hold the connection until the client has gone.
      while (framed.Read().value_or(std::nullopt)) {}
    });
  }
  // The join waits for the read loop, which ends only when the client hangs up. A test therefore
  // has to declare its client after the ScriptedAgent, so that the client is destroyed first; the
  // other way round this would wait for ever.
  ~ScriptedAgent() {
    (void)listener_->Close();
    thread_.join();
  }

 private:
  std::unique_ptr<ipc::Listener> listener_;
  std::thread thread_;
};

// Gives a null value when the read fails or the peer has closed, and a discarded one when the text
// is not JSON, as exceptions are switched off. Scripts that only wait for a frame ignore the
// result.
Json Frame(ipc::StringIpc& framed) {
  auto body = framed.Read();
  return body && *body ? Json::parse(**body, nullptr, false) : Json();
}
// Starts from a successful answer with an empty error record and lays `keys` over it, so a script
// names only the fields its step needs. The assertion leaves just this function on failure; the
// script itself runs on.
void Answer(ipc::StringIpc& framed, Json keys) {
  Json answer{{"success", true}, {"error", {{"code", 0}, {"reason", ""}}}};
  answer.update(keys);
  ASSERT_OK(framed.Write(answer.dump()));
}

TEST_F(AgentClientTest, AnAgentWhoseProofDoesNotVerifyIsToldSoAndRefused) {
  const user::UserCtx erin = MakeUser("erin", kPassword, "0abc");
  // Written on the agent's thread and read after the block below, whose end joins that thread;
  // comparing it inside the block would race with the script.
  Json check;
  {
    ScriptedAgent fake(agent_.socket_path(), [&](ipc::StringIpc& framed) {
      Frame(framed);
      Answer(framed, {{"s_base64", base::Base64Encode(srp::Bytes{0x0a, 0xbc})},
                      {"user_id", erin.UserID},
                      {"hash_type", erin.HashType},
                      {"hash_meta", ""}});
      // The script runs the real server side with erin's verifier, so that the exchange gets as
      // far as the agent's proof and fails there and nowhere earlier.
      auto server = srp::newSRP(true, &ipc::handler::SignInGroup(), *srp::NumberFromString(erin.SrpVerifier),
                                &ipc::handler::SignInMultiplier());
      // The client's second frame carries its public value, which the server side needs before the
      // exchange can go on.
      auto a = base::Base64Decode(Frame(framed)["A_base64"].get<std::string>());
      ASSERT_OK(server->SetOthersPublic(srp::Number::FromBytes(srp::Bytes(a->begin(), a->end()))));
      Answer(framed, {{"B_base64", base::Base64Encode(server->EphemeralPublic().ToBytes())}});
      Frame(framed);
      // The client's proof is right; the agent's own proof is not.
      Answer(framed, {{"server_M_base64", base::Base64Encode(srp::Bytes(32, 7))}});
      // The client's last frame is its verdict on the agent's proof, kept to be compared once the
      // thread has ended.
      check = Frame(framed);
      ASSERT_OK(framed.Write(R"({"success":false,"error":{"code":1,"reason":"srp validation failed"}})"));
    });
    auto client = Connect();
    auto user = client->SignIn("erin", kPassword);
    ASSERT_FALSE(user.has_value());
    EXPECT_TRUE(user.error().Is(ErrServerNotProved())) << user.error().message();
    EXPECT_FALSE(client->signed_in());
  }
  EXPECT_EQ(check, Json({{"check", false}}));
}

TEST_F(AgentClientTest, AnAgentThatStopsAnsweringOrHangsUpIsBoundedAndNamed) {
  struct Case {
    const char* what;
    ScriptedAgent::Script script;
    const base::Error& expected;
  };
  const Case cases[] = {
      {"silent from the start", [](ipc::StringIpc&) {}, ErrAgentTimeout()},
      // Once the agent has answered it is there: a proof it does not judge is its failure.
      {"silent after step 1",
       [](ipc::StringIpc& framed) {
         Frame(framed);
         // This step 1 answer is good enough for the client to send its proof; the silence after
         // it is then a time-out in CompleteSignIn, which renames it to ErrAgentFailure.
         Answer(framed, {{"s_base64", "AQI="}, {"user_id", "u"}, {"hash_type", "sha256-salt-password"}});
       },
       ErrAgentFailure()},
      {"answers no JSON",
       [](ipc::StringIpc& framed) {
         Frame(framed);
         // The frame itself is well formed and only its content is not JSON, so the failure comes
         // from reading the answer and not from a time-out.
         ASSERT_OK(framed.Write("<html>"));
       },
       ErrProtocol()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedAgent fake(agent_.socket_path(), c.script);
    // Both times have to be shortened, because a look-up takes the longer of the two. Each half of
    // the sign-in is then bounded by 300 ms, about 600 ms in all for the agent that falls silent
    // after step 1, well under the 3 s allowed below.
    auto connected = AgentClient::Connect({agent_.socket_path(), 300ms, /*look_up_timeout=*/300ms});
    ASSERT_OK(connected);
    auto& client = *connected;
    const auto start = std::chrono::steady_clock::now();
    auto user = client->SignIn("frank", kPassword);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(user.has_value());
    EXPECT_TRUE(user.error().Is(c.expected)) << user.error().message();
    EXPECT_LT(took, 3s);
    // The stream is out of step: the client says so rather than misread a late answer.
    EXPECT_TRUE(client->CheckMasterKey().error().Is(ErrProtocol()));
  }
}

TEST_F(AgentClientTest, AnAgentThatClosesMidHandshakeIsNamed) {
  {
    // A ScriptedAgent would hold the connection open until the client leaves, so this test listens
    // by itself and lets the connection go when its thread ends.
    auto listener = ipc::Listen(agent_.socket_path());
    ASSERT_OK(listener);
    std::thread closer([&] {
      auto conn = (*listener)->Accept();
      ipc::StringIpc framed(**conn, ipc::kDelimiter);
      Frame(framed);
      Answer(framed, {{"s_base64", "AQI="}, {"user_id", "u"}, {"hash_type", "sha256-salt-password"}});
      // Reading the client's next frame first makes the close fall while the client waits for an
      // answer, not while it is still writing.
      Frame(framed);
    });  // the connection closes when the thread's objects go
    auto client = Connect();
    auto user = client->SignIn("gina", kPassword);
    closer.join();
    ASSERT_FALSE(user.has_value());
    // CompleteSignIn renames only a time-out, so a closed connection keeps its own error even
    // after a successful look-up.
    EXPECT_TRUE(user.error().Is(ErrAgentClosed())) << user.error().message();
    (void)(*listener)->Close();
  }
}

TEST_F(AgentClientTest, NoAgentOrAStaleSocketIsUnavailableAtOnce) {
  const std::string path = agent_.socket_path();
  // agent_ was never started, so there is no socket file at this path yet.
  auto missing = AgentClient::Connect({path, 5s});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrAgentUnavailable())) << missing.error().message();

  // A socket file whose listener died without removing it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy() adds no terminating NUL; the zeroed address supplies it, provided the path is shorter
  // than sun_path.
  path.copy(address.sun_path, path.size());
  // bind() creates the socket file and close() does not remove it. As nobody listens on it, a
  // connection attempt is refused at once.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  const auto start = std::chrono::steady_clock::now();
  auto stale = AgentClient::Connect({path, 5s});
  // Far below the 5 s time-out, so the refusal has to be reported directly and not waited out
  // until the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().Is(ErrAgentUnavailable())) << stale.error().message();
  EXPECT_NE(stale.error().message().find(path), std::string::npos);
}

}  // namespace
}  // namespace z7::signin
