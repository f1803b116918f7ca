// The sign-in handshake over a real socket server in this process: the login broker with a
// fake cloud side, the verifier and random-key stores in a temporary root, and the client
// side of SRP-6a written for the test.
#include "lib/ipc/handler/srp_handshake.h"

#include "lib/crypto/one_time_code.h"
#include "lib/user/platform/user_platform.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"
#include <openssl/bn.h>

#include <fmt/format.h>

#include "lib/base/encoding.h"
#include "lib/base/signal.h"
#include "lib/crypto/protector.h"
#include "lib/db/db_critical.h"
#include "test/support/sign_in_client.h"
#include "lib/ipc/handler/sign_in_params.h"
#include "lib/ipc/log.h"
#include "lib/ipc/server.h"
#include "lib/login_manager/login_manager.h"
#include "lib/utils/service_abort.h"
#include "test/support/fake_outbound.h"
#include "test/support/log_capture.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"
#include "test/support/user_stores.h"

namespace z7::ipc::handler {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::MakeUser;
using testing::SignInClient;

constexpr std::string_view kPassword = "correct horse battery staple";

// Answers only on a connection that has signed in.
class SecretHandler : public IHandler {
 public:
  Response Handle(std::string_view) override {
    Response response;
    response.SetData(true, Json{{"secret", "s3"}});
    return response;
  }
  void AfterHandle(const Response&) override {}
};

// A database section that is always taken by someone else.
class TakenSection : public utils::ISystemLock {
 public:
  // Fails at once, as TryLock() does whatever its time limit, so a test of a taken section spends
  // no time waiting.
  base::Result<void> Lock() override { return base::Unexpected(utils::ErrFileLocked()); }
  base::Result<void> TryLock(std::chrono::milliseconds) override { return base::Unexpected(utils::ErrFileLocked()); }
  base::Result<void> Unlock() override { return {}; }
};

int Code(const Json& answer) { return answer.value("error", Json::object()).value("code", -1); }
std::string Reason(const Json& answer) { return answer.value("error", Json::object()).value("reason", "<none>"); }

class SrpHandshakeTest : public ::testing::Test {
 public:
  void SetUp() override {
    // alice is the directory user's account, Alice another person's.
    root_.Write("etc/passwd", z7::testing::kRootAndServiceAccountPasswd +
                                  "Alice:x:1002:1002::/home/Alice:/bin/sh\nalice:x:1001:1001::/home/alice:/bin/sh\n");
    ASSERT_OK(stores_.Open());
    Log().SetSink(log_);
    flags_.set(true, {utils::kConnected, utils::kVerifierStoreReady});
  }
  void TearDown() override {
    if (server_) {
      ASSERT_OK(server_->Close());
    }
    if (loop_.joinable()) loop_.join();
  }

  void Start(utils::ISystemLock* db_section = nullptr) {
    local_users_ = std::make_unique<UserInfoStore>(
        stores_.random_db, stores_.verifier_db, db_section ? *db_section : db_critical_, abort_, config_,
        [this] { return std::chrono::system_clock::now() + clockAhead_.load(); });
    handshake_ =
        std::make_unique<SrpHandshake>(broker_, *local_users_, flags_, config_, accounts_, throttle_, second_factor_);
    Router routes = NewRouter();
    routes.AddRoute("secret", Config{true, std::make_shared<SecretHandler>()});
    // Every connection of a test is this process; a test scopes its sign-ins to another user
    // by setting scope_.
    auto server = NewServer(path_, std::move(routes),
                            [this](std::string_view data, ChannelPipe& channel, const SignInScope& scope) {
                              return handshake_->srpHandshake(data, channel, scope_.only_uid ? scope_ : scope);
                            });
    ASSERT_OK(server);
    server_ = std::move(*server);
    loop_ = std::thread([this] {
      while (server_->Handle()) {}
    });
  }
  // Stores the user in both stores, as a user synchronisation would.
  void Store(const user::UserCtx& user) {
    const db::RandomDbUserCtx row{user.UserID, user.Username, user.DisplayName, false, user.HashType, user.HashMeta, 0};
    ASSERT_OK(stores_.random_db.InsertUser(std::span(&row, 1)));
    ASSERT_OK(stores_.verifier_db.Insert(std::span(&user, 1)));
  }
  // The cloud side: takes the broker's "user" request for `name` and completes it.
  void CloudAnswers(std::string_view name, const user::UserCtx& record, bool forbidden = false) {
    auto sent = outbound_.Next();
    ASSERT_OK(sent) << "no request for " << name;
    EXPECT_EQ(sent->channel, "user");
    EXPECT_EQ(sent->body, R"({"users":[{"id":")" + std::string(name) + R"(","version":0}],"idType":"Username"})");
    broker_.Done(record, forbidden);
  }
  // Step 1 for `name` while the cloud, if `cloud_record` is given, answers with it.
  Json AuthWithCloud(SignInClient& client, std::string name, std::optional<user::UserCtx> cloud_record) {
    auto answer = std::async(std::launch::async, [&] { return client.AuthUser(name); });
    if (cloud_record) CloudAnswers(name, *cloud_record);
    return answer.get();
  }
  bool SecretServed(Client& conn) {
    conn.Send(R"({"action":"secret"})");
    return conn.Receive() == R"({"success":true,"data":{"secret":"s3"}})";
  }
  // No secret of `user` and nothing password-derived reached the log.
  void ExpectNoSecretsLogged(const user::UserCtx& user) {
    const std::string log = log_->text();
    for (const std::string& secret : {user.SrpVerifier, user.SrpSalt, user.HashMeta}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
  }

  z7::testing::TempRoot root_;
  const std::string path_ = root_.Path(std::string(kPipeName));
  z7::testing::UserStores stores_{root_};
  utils::SystemLock db_critical_{utils::newSystemLock(z7::testing::DataFolderOf(root_), db::kDBCriticalLockFile)};
  utils::FlagWatcher flags_;
  utils::ConfigManager config_{z7::testing::DataFolderOf(root_)};
  z7::testing::FakeOutbound outbound_;
  base::Signal abort_;
  std::atomic<int> cloud_closed_{0};
  login_manager::loginManager broker_{outbound_, flags_, [this] { ++cloud_closed_; }, &abort_};
  user::platform::UserPlatform accounts_{z7::testing::SystemRootOf(root_)};
  SignInThrottle throttle_{root_.DataPath("signin_failures"), {}};
  // The users whose code was refused, "(reused)" after the name of one used already.
  std::vector<std::string> codeRefusals_;
  std::mutex codeRefusalsMu_;
  SecondFactor second_factor_{config_, root_.DataPath(std::string(kCodeStepsFile)),
                              [this](const std::string& username, bool reused) {
                                std::lock_guard lock(codeRefusalsMu_);
                                codeRefusals_.push_back(username + (reused ? " (reused)" : ""));
                              },
                              [this] { return std::chrono::system_clock::now() + clockAhead_.load(); }};
  std::unique_ptr<UserInfoStore> local_users_;
  std::unique_ptr<SrpHandshake> handshake_;
  std::shared_ptr<z7::testing::LogCapture> log_ = std::make_shared<z7::testing::LogCapture>();
  std::unique_ptr<Server> server_;
  SignInScope scope_;
  std::thread loop_;
  // How far the sign-ins' wall clock runs ahead of the real one.
  std::atomic<std::chrono::system_clock::duration> clockAhead_{};
};

TEST_F(SrpHandshakeTest, OnlineSignInEncryptsTheConnection) {
  const user::UserCtx alice = MakeUser("alice", kPassword, "00ab12cd34");
  Start();
  Client conn(path_);
  SignInClient client(conn);

  // The salt goes out in its minimal form: the stored leading zero byte is dropped.
  const Json auth = AuthWithCloud(client, "Alice", alice);
  // Compared as text, so a missing or additional field fails as well. The account is "alice"
  // although the client typed "Alice", which is also a local account: the name in the directory's
  // record decides, not the typed one.
  EXPECT_EQ(auth.dump(), Json({{"success", true},
                               {"error", {{"code", 0}, {"reason", ""}}},
                               {"s_base64", base::Base64Encode(srp::Bytes{0xab, 0x12, 0xcd, 0x34})},
                               {"user_id", "id-alice"},
                               {"hash_type", alice.HashType},
                               {"hash_meta", alice.HashMeta},
                               {"account", "alice"}})
                             .dump());
  const Json exchanged = client.ExchangeKey(kPassword, auth);
  EXPECT_TRUE(exchanged.value("success", false)) << exchanged;
  const Json challenge = client.Challenge(auth);
  EXPECT_TRUE(challenge.value("success", false)) << challenge;
  EXPECT_TRUE(client.ServerProved(challenge));
  EXPECT_EQ(client.DoubleCheck(true).dump(), R"({"success":true,"error":{"code":0,"reason":""}})");

  // The server hands out the session key only after step 4, so encryption can start no earlier
  // than this.
  ASSERT_TRUE(client.EncryptConnection());
  EXPECT_TRUE(SecretServed(conn));
  EXPECT_EQ(cloud_closed_, 0);
  EXPECT_TRUE(log_->Has("msg=\"srp: double check\""));
  ExpectNoSecretsLogged(alice);
}

// Offline the broker fails at once, so a login_timeout of an hour is never waited for.
TEST_F(SrpHandshakeTest, OfflineSignInIsServedFromTheStoreWithoutWaiting) {
  root_.WriteData("login_timeout", "3600");
  flags_.set(false, {utils::kConnected});
  const user::UserCtx bob = MakeUser("bob", kPassword);
  Store(bob);
  Start();
  Client conn(path_);
  ASSERT_OK(SignInClient(conn).SignIn("BOB", kPassword));
  EXPECT_TRUE(SecretServed(conn));
  EXPECT_FALSE(outbound_.Next(50ms).has_value());
  EXPECT_TRUE(log_->Has("msg=\"fallback to get db user data\""));
  EXPECT_TRUE(log_->Has("msg=\"getUserInfo: BOB\""));
  ExpectNoSecretsLogged(bob);
}

// With a limit of three days, a record the directory confirmed two days ago still signs in
// offline; four days on it is refused with its own answer, and a clock set back again does not
// make it young. The directory's next record serves again.
TEST_F(SrpHandshakeTest, AnOfflineRecordServesOnlyAsLongAsTheSettingAllows) {
  using Days = std::chrono::days;
  root_.WriteData("offline_sign_in_days", "3");
  flags_.set(false, {utils::kConnected});
  const user::UserCtx bob = MakeUser("bob", kPassword);
  Store(bob);
  Start();
  const auto offline_answer = [&](Days ahead) {
    clockAhead_ = ahead;
    Client conn(path_);
    return SignInClient(conn).AuthUser("bob");
  };
  EXPECT_TRUE(offline_answer(Days(2)).value("success", false));
  const Json expired = offline_answer(Days(4));
  EXPECT_FALSE(expired.value("success", true));
  EXPECT_EQ(Code(expired), code::kOfflineExpired);
  EXPECT_EQ(Reason(expired), kOfflineExpiredReason);
  EXPECT_EQ(Code(offline_answer(Days(1))), code::kOfflineExpired) << "a clock set back made the record young";

  const user::UserCtx confirmed_again = bob;
  ASSERT_OK(stores_.verifier_db.Insert(std::span(&confirmed_again, 1), std::chrono::system_clock::now() + Days(4)));
  EXPECT_TRUE(offline_answer(Days(5)).value("success", false));
  EXPECT_TRUE(log_->Has("offline sign-in of bob refused: the directory last confirmed the user 4 days ago"));
}

// "12345678901234567890" in Base32: the key of RFC 6238's SHA-1 vectors.
constexpr std::string_view kTotpKey = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

std::string CodeAt(int steps_from_now) {
  const auto key = crypto::ParseOneTimeKey(kTotpKey).value();
  return crypto::CodeOfStep(key, crypto::StepAt(key, std::chrono::system_clock::now()) + steps_from_now);
}

// With a second factor for users with a key, step 1 asks for the code and the proof must come
// with it: one step of drift either side is accepted, no code twice, and a wrong or used code
// is refused like a wrong password, counted by the throttle and told to the cloud.
TEST_F(SrpHandshakeTest, AUserWithAKeySignsInOnlyWithAFreshCode) {
  root_.WriteData("second_factor", "with_key\n");  // as `echo` writes it
  flags_.set(false, {utils::kConnected});
  user::UserCtx tess = MakeUser("tess", kPassword);
  tess.TOTPKey = std::string(kTotpKey);
  Store(tess);
  Store(MakeUser("ursula", kPassword, "0b0b"));
  Start();
  const auto attempt = [&](std::string_view name, std::string_view password, std::optional<std::string> code) {
    Client conn(path_);
    return SignInClient(conn).SignIn(name, password, std::move(code)).has_value();
  };
  {
    Client conn(path_);
    EXPECT_TRUE(SignInClient(conn).AuthUser("tess").value("code_required", false));
  }
  {
    Client conn(path_);
    EXPECT_FALSE(SignInClient(conn).AuthUser("ursula").contains("code_required"));
  }
  EXPECT_TRUE(attempt("ursula", kPassword, std::nullopt)) << "a user without a key needs no code";

  EXPECT_FALSE(attempt("tess", kPassword, std::nullopt)) << "signed in without a code";
  EXPECT_FALSE(attempt("tess", kPassword, CodeAt(-2)));
  EXPECT_TRUE(attempt("tess", kPassword, CodeAt(-1)));
  EXPECT_TRUE(attempt("tess", kPassword, CodeAt(0)));
  EXPECT_FALSE(attempt("tess", kPassword, CodeAt(0))) << "a code was accepted twice";
  EXPECT_FALSE(attempt("tess", kPassword, CodeAt(-1))) << "an older code was accepted after a newer";
  EXPECT_FALSE(attempt("tess", "wrong password", CodeAt(1))) << "a right code opened a wrong password";
  EXPECT_TRUE(attempt("tess", kPassword, CodeAt(1)));
  EXPECT_FALSE(attempt("tess", kPassword, CodeAt(2)));

  std::lock_guard lock(codeRefusalsMu_);
  EXPECT_EQ(codeRefusals_, (std::vector<std::string>{"tess", "tess", "tess (reused)", "tess (reused)", "tess"}));
  // The last wrong code counted as a failure, after the right one before it cleared the count.
  const auto kept = z7::testing::LatestKeptFailure(root_.DataPath("signin_failures"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->failures, 1);
}

// Online the directory's fresh record decides: its key asks for the code, although the store
// holds the user without one.
TEST_F(SrpHandshakeTest, OnlineTheDirectorysRecordAsksForTheCode) {
  root_.WriteData("second_factor", "with_key");
  Store(MakeUser("alice", kPassword, "00ab12cd34"));
  user::UserCtx alice = MakeUser("alice", kPassword, "00ab12cd34");
  alice.TOTPKey = std::string(kTotpKey);
  Start();
  Client conn(path_);
  SignInClient client(conn);
  const Json auth = AuthWithCloud(client, "alice", alice);
  ASSERT_TRUE(auth.value("code_required", false)) << auth.dump();
  ASSERT_TRUE(client.ExchangeKey(kPassword, auth).value("success", false));
  const Json challenge = client.Challenge(auth, false, CodeAt(0));
  EXPECT_TRUE(challenge.value("success", false)) << challenge.dump();
  EXPECT_TRUE(client.ServerProved(challenge));
}

// A second factor for everyone refuses a user without a key at step 1, with its own answer.
TEST_F(SrpHandshakeTest, ASecondFactorForEveryoneRefusesAUserWithoutAKey) {
  root_.WriteData("second_factor", "everyone");
  flags_.set(false, {utils::kConnected});
  Store(MakeUser("ursula", kPassword, "0b0b"));
  Start();
  Client conn(path_);
  const Json answer = SignInClient(conn).AuthUser("ursula");
  EXPECT_FALSE(answer.value("success", true));
  EXPECT_EQ(Code(answer), code::kNoSecondFactor);
}

TEST_F(SrpHandshakeTest, CloudTimeOutFallsBackToTheStoreAndDropsTheConnection) {
  root_.WriteData("login_timeout", "1");
  Store(MakeUser("carol", kPassword));
  Start();
  Client conn(path_);
  auto key = std::async(std::launch::async, [&] { return SignInClient(conn).SignIn("carol", kPassword); });
  ASSERT_OK(outbound_.Next());  // asked, never answered
  EXPECT_OK(key.get());
  EXPECT_EQ(cloud_closed_, 1);
}

// Every way step 1 can end, each on a connection of its own.
TEST_F(SrpHandshakeTest, FirstStepAnswers) {
  struct Case {
    std::string what;
    std::string data;                                // the "auth" request's data
    std::optional<user::UserCtx> cloud;              // the cloud's record; none: the cloud is not asked
    bool forbidden = false;                          // the cloud refuses the name
    std::function<void(SrpHandshakeTest&)> prepare;  // none: online, store ready
    int code;
    std::string reason;
  };
  auto user = [](std::string status) { return MakeUser("dave", kPassword, "0a0b", std::move(status)); };
  auto offline = [](bool store_ready) {
    return [store_ready](SrpHandshakeTest& t) {
      t.flags_.set(false, {utils::kConnected});
      t.flags_.set(store_ready, {utils::kVerifierStoreReady});
    };
  };
  user::UserCtx bad_verifier = user("Active");
  // The digits are still right, but PlainHex() refuses the "x" of the prefix.
  bad_verifier.SrpVerifier = "0x" + bad_verifier.SrpVerifier;
  user::UserCtx bad_salt = user("Active");
  bad_salt.SrpSalt = "zz";
  // A verifier that is 0 modulo N makes the shared secret 0 whatever the password.
  auto verifier = [&](const srp::Number& v) {
    user::UserCtx record = user("Active");
    record.SrpVerifier.clear();
    for (std::uint8_t byte : v.ToBytes()) record.SrpVerifier += fmt::format("{:02x}", byte);
    // Zero has no bytes in minimal form, which would leave the text empty. PlainHex() refuses
    // empty text, so without "00" the case would never reach the check for 0 modulo N.
    if (record.SrpVerifier.empty()) record.SrpVerifier = "00";
    return record;
  };
  srp::Number twice_n = SignInGroup().n;
  // 2N, by a shift of one bit. It stands beside 0 and N in the cases because comparing with those
  // two values alone would let it through: the verifier has to be judged modulo N.
  ASSERT_EQ(BN_lshift1(twice_n.get(), twice_n.get()), 1);
  // The reserved names are refused before the broker is asked, yet answer with the same code 5 as
  // a refusal by the cloud. Both offline cases answer 6, the broker's time-out: when the store
  // cannot help, its own error is only logged. "dave" is stored, so in the not-ready case nothing
  // but the flag keeps the store from being used.
  const std::vector<Case> cases = {
      {"guest", R"({"username":"GUEST"})", {}, false, {}, 5, "request server failed"},
      {"service account", R"({"Username":"VelmZ7iaAccount"})", {}, false, {}, 5, "request server failed"},
      {"refused by the cloud", R"({"username":"dave"})", user("Active"), true, {}, 5, "request server failed"},
      {"disabled", R"({"username":"dave"})", user("Disabled"), false, {}, 8, "user disabled"},
      {"staged", R"({"username":"dave"})", user("Staged"), false, {}, 9, "user staged"},
      {"password pending", R"({"username":"dave"})", user("PasswordPending"), false, {}, 10, "user password pending"},
      {"password expired", R"({"username":"dave"})", user("PasswordExpired"), false, {}, 11, "user password expired"},
      {"other status", R"({"username":"dave"})", user("Locked"), false, {}, 7, "unknown user status (Locked)"},
      {"verifier not hexadecimal", R"({"username":"dave"})", bad_verifier, false, {}, 1, "internal error"},
      {"salt not hexadecimal", R"({"username":"dave"})", bad_salt, false, {}, 1, "internal error"},
      {"verifier 0", R"({"username":"dave"})", verifier(srp::Number()), false, {}, 1, "internal error"},
      {"verifier N", R"({"username":"dave"})", verifier(SignInGroup().n), false, {}, 1, "internal error"},
      {"verifier 2N", R"({"username":"dave"})", verifier(twice_n), false, {}, 1, "internal error"},
      {"offline, store not ready", R"({"username":"dave"})", {}, false, offline(false), 6, "request server failed"},
      {"offline, user not stored", R"({"username":"erin"})", {}, false, offline(true), 6, "request server failed"},
      {"data not an object", R"("dave")", {}, false, {}, 2, "parse request failed"},
      {"user name not a text", R"({"username":5})", {}, false, {}, 2, "parse request failed"},
  };
  Store(user("Active"));  // "dave" is in the store; the cases that reach the cloud never use it
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set afresh for each case, since the offline ones leave flags switched off.
    flags_.set(true, {utils::kConnected, utils::kVerifierStoreReady});
    if (c.prepare) c.prepare(*this);
    Client conn(path_);
    SignInClient client(conn);
    auto answer = std::async(std::launch::async, [&] { return client.Auth(c.data); });
    if (c.cloud) CloudAnswers("dave", *c.cloud, c.forbidden);
    const Json got = answer.get();
    EXPECT_EQ(Code(got), c.code) << got;
    EXPECT_EQ(Reason(got), c.reason);
    // The default is true, so an answer without the field fails here too.
    EXPECT_FALSE(got.value("success", true));
    EXPECT_TRUE(got.at("s_base64").is_null());
    EXPECT_EQ(got.at("user_id"), "");
    // No waiting is needed: step 1 has been answered, so a request it made would already be
    // queued.
    EXPECT_FALSE(outbound_.Next(0ms).has_value()) << "no other message to the cloud";
    EXPECT_FALSE(SecretServed(conn));
  }
  ExpectNoSecretsLogged(user("Active"));
}

// A connection scoped to a user id signs in only that account: other names are refused
// before anybody is asked, and so is a name that the directory maps to another account.
TEST_F(SrpHandshakeTest, AScopedConnectionSignsInOnlyItsOwnAccount) {
  const user::UserCtx alice = MakeUser("alice", kPassword);
  struct Case {
    std::string what;
    std::uint32_t uid;
    std::string name;
    bool cloud_asked;
    bool signed_in;
  };
  // Uid 1001 owns "alice" and 1002 owns "Alice". For 1002 the typed name passes the first check
  // and the cloud is asked, but the record that comes back opens "alice", so the second check
  // refuses. For 4242, root and the system account AccountOf() returns an empty name, which
  // refuses any sign-in before the look-up.
  const std::vector<Case> cases = {
      {"own account", 1001, "alice", true, true},
      {"own account, other case", 1001, "ALICE", true, true},
      {"another account", 1001, "bob", false, false},
      {"an account whose name opens another", 1002, "Alice", true, false},
      {"uid without an account", 4242, "alice", false, false},
      {"root", 0, "root", false, false},
      {"system account", 990, "velmz7iaaccount", false, false},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scope_.only_uid = c.uid;
    Client conn(path_);
    SignInClient client(conn);
    auto signed_in = std::async(std::launch::async, [&] { return client.SignIn(c.name, kPassword); });
    // The cloud returns alice's record whichever spelling was asked for; this is what maps "Alice"
    // to another person's account.
    if (c.cloud_asked) CloudAnswers(c.name, alice);
    const auto result = signed_in.get();
    EXPECT_EQ(result.has_value(), c.signed_in);
    EXPECT_EQ(SecretServed(conn), c.signed_in);
    EXPECT_FALSE(outbound_.Next(0ms).has_value()) << "no other message to the cloud";
  }
  // A refusal before the look-up can only say "another"; one after it names the account that would
  // have been opened.
  EXPECT_TRUE(log_->Has("may sign in only its own account; 'bob' opens another"));
  EXPECT_TRUE(log_->Has("may sign in only its own account; 'Alice' opens 'alice'"));
}

// Steps 2 to 4 refused, each on a connection of its own after a good first step.
TEST_F(SrpHandshakeTest, LaterStepFailuresLeaveTheConnectionSignedOut) {
  flags_.set(false, {utils::kConnected});
  Store(MakeUser("frank", kPassword));
  Start();
  const std::string modulus = base::Base64Encode(SignInGroup().n.ToBytes());
  struct Case {
    std::string what;
    std::function<Json(SignInClient&, const Json& auth)> step;
    int code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"A = 0", [](SignInClient& c, const Json& auth) { return c.ExchangeKey(kPassword, auth, ""); }, 1,
       "set partial key failed"},
      {"A = N", [&](SignInClient& c, const Json& auth) { return c.ExchangeKey(kPassword, auth, modulus); }, 1,
       "set partial key failed"},
      {"A not Base64", [](SignInClient& c, const Json& auth) { return c.ExchangeKey(kPassword, auth, "A==="); }, 2,
       "parse request failed"},
      {"step 4 sent at step 2", [](SignInClient& c, const Json&) { return c.DoubleCheck(true); }, 1,
       "set partial key failed"},
      {"wrong password",
       [](SignInClient& c, const Json& auth) {
         c.ExchangeKey("wrong", auth);
         return c.Challenge(auth);
       },
       3, "challenge failed"},
      {"wrong proof",
       [](SignInClient& c, const Json& auth) {
         c.ExchangeKey(kPassword, auth);
         return c.Challenge(auth, /*wrong_proof=*/true);
       },
       3, "challenge failed"},
      {"client refuses the server's proof",
       [](SignInClient& c, const Json& auth) {
         c.ExchangeKey(kPassword, auth);
         c.Challenge(auth);
         return c.DoubleCheck(false);
       },
       1, "srp validation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client conn(path_);
    SignInClient client(conn);
    const Json auth = client.AuthUser("frank");
    ASSERT_TRUE(auth.value("success", false)) << auth;
    const Json got = c.step(client, auth);
    EXPECT_EQ(Code(got), c.code) << got;
    EXPECT_EQ(Reason(got), c.reason);
    if (got.contains("server_M_base64")) {
      EXPECT_TRUE(got["server_M_base64"].is_null());
    }
    EXPECT_FALSE(SecretServed(conn));
    // The connection lives on: a new handshake on it succeeds.
    EXPECT_OK(SignInClient(conn).SignIn("frank", kPassword));
    EXPECT_TRUE(SecretServed(conn));
  }
  EXPECT_TRUE(log_->Has("msg=\"srp_server GoodClientProof failed\""));
  EXPECT_TRUE(log_->Has("msg=\"SRP failed\""));
}

TEST_F(SrpHandshakeTest, ClientLeavingMidHandshakeEndsOnlyItsConnection) {
  flags_.set(false, {utils::kConnected});
  Store(MakeUser("gina", kPassword));
  Start();
  {
    Client conn(path_);
    ASSERT_TRUE(SignInClient(conn).AuthUser("gina").value("success", false));
  }
  // Only looking the user up is what an account check does: not an error.
  ASSERT_TRUE(log_->WaitFor("level=info msg=\"Client ended after the look-up (connection closed by client)\""));
  EXPECT_FALSE(log_->Has("level=error")) << log_->text();
  Client conn(path_);
  EXPECT_OK(SignInClient(conn).SignIn("gina", kPassword));
  EXPECT_FALSE(log_->Has("SRP failed")) << log_->text();
}

TEST_F(SrpHandshakeTest, TwoConnectionsSigningInOneUserCompleteFromOneReply) {
  const user::UserCtx hana = MakeUser("hana", kPassword);
  Start();
  Client first_conn(path_), second_conn(path_);
  auto first = std::async(std::launch::async, [&] { return SignInClient(first_conn).SignIn("hana", kPassword); });
  auto second = std::async(std::launch::async, [&] { return SignInClient(second_conn).SignIn("HANA", kPassword); });
  ASSERT_OK(outbound_.Next());
  ASSERT_OK(outbound_.Next());
  broker_.Done(hana, false);
  EXPECT_OK(first.get());
  EXPECT_OK(second.get());
}

TEST_F(SrpHandshakeTest, StoreLookUpGivesUpWhenTheDatabaseSectionIsTaken) {
  flags_.set(false, {utils::kConnected});
  // The user is stored, so only the taken section can make the look-up fail.
  Store(MakeUser("ivan", kPassword));
  TakenSection taken;
  Start(&taken);
  Client conn(path_);
  const Json got = SignInClient(conn).AuthUser("ivan");
  // The client is told the broker's time-out, code 6; that the section was locked appears only in
  // the log.
  EXPECT_EQ(Code(got), 6) << got;
  EXPECT_TRUE(log_->Has("msg=\"lock db.DBCritical, file lock is locked\""));
  EXPECT_TRUE(log_->Has("msg=\"login request failed with db (file lock is locked)\""));
}

TEST_F(SrpHandshakeTest, HundredParallelOfflineSignInsAllSucceed) {
  flags_.set(false, {utils::kConnected});
  Store(MakeUser("judy", kPassword));
  Start();
  std::vector<std::future<bool>> results;
  // All hundred are the same user, so the throttle judges their proofs one after another. None
  // fails, so no delay is added to the queue.
  for (int i = 0; i < 100; ++i) {
    results.push_back(std::async(std::launch::async, [this] {
      Client conn(path_);
      return SignInClient(conn).SignIn("judy", kPassword).has_value() && SecretServed(conn);
    }));
  }
  int signed_in = 0;
  // The results are counted here and not asserted in the threads, so a failure shows how many
  // sign-ins got through.
  for (auto& result : results) signed_in += result.get() ? 1 : 0;
  EXPECT_EQ(signed_in, 100);
}

// A hundred sign-ins waiting for a cloud that never answers do not hold a stop.
TEST_F(SrpHandshakeTest, StopIsNotHeldBySignInsWaitingForTheCloud) {
  root_.WriteData("login_timeout", "3600");
  Start();
  std::vector<std::unique_ptr<Client>> conns;
  std::vector<std::future<Json>> answers;
  for (int i = 0; i < 100; ++i) {
    conns.push_back(std::make_unique<Client>(path_));
    Client* conn = conns.back().get();
    // Names of their own: look-ups of one name would share one question.
    answers.push_back(
        std::async(std::launch::async, [conn, i] { return SignInClient(*conn).AuthUser("kate" + std::to_string(i)); }));
  }
  for (int i = 0; i < 100; ++i) ASSERT_OK(outbound_.Next()) << i;

  const auto start = std::chrono::steady_clock::now();
  abort_.Fire();  // the service's stop fires the abort signal before closing the server
  ASSERT_OK(server_->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (auto& answer : answers) {
    const Json got = answer.get();
    EXPECT_EQ(Code(got), 1) << got;
    EXPECT_EQ(Reason(got), "request server failed");
  }
  EXPECT_EQ(cloud_closed_, 0);
}

}  // namespace
}  // namespace z7::ipc::handler
