// The road of a sign-in with the real agent executable: the directory's answers (test cloud)
// reshape the PC's local accounts and the user stores, and a sign-in client on the socket
// signs users in online, offline and not at all, then uses the signed-in connection.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"
#include <nlohmann/json.hpp>

#include "lib/crypto/master_key_at_rest.h"
#include "lib/crypto/one_time_code.h"
#include "lib/ipc/server.h"
#include "test/support/ipc_client.h"
#include "test/support/sign_in_client.h"
#include "lib/protocol/json_codec.h"
#include "lib/protocol/messages.h"
#include "test/support/agent_on_test_cloud.h"
#include "test/support/approved_pc_test.h"
#include "test/support/build_tree.h"
#include "test/support/file_server.h"
#include "test/support/locking_child.h"
#include "test/support/login_session.h"
#include "test/support/look_alike_names.h"
#include "test/support/pam_stack.h"
#include "test/support/software_tpm.h"
#include "test/support/temp_root.h"
#include "test/support/user_reply.h"
#include "tools/signin/client/agent_client.h"
#include "tools/signin/client/errors.h"

namespace z7 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;
using testing::MakeUser;

constexpr std::string_view kPassword = "correct horse battery staple";
const std::string& kSystemAccounts = testing::kRootAndServiceAccountPasswd;
constexpr std::string_view kSystemShadow = "root:*:19000:0:99999:7:::\nvelmz7iaaccount:!:19000::::::\n";

// The line of `name` in one of the account files ("" when there is none).
std::string AccountLine(const testing::TempRoot& root, std::string_view file, std::string_view name) {
  const std::string text = testing::ReadFile(root.Path(file));
  const std::string prefix = std::string(name) + ":";
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, prefix.size(), prefix) == 0) return text.substr(at, end - at);
    at = end + 1;
  }
  return "";
}

// The fields of a line of an account file.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (size_t colon; (colon = line.find(':', at)) != std::string::npos; at = colon + 1)
    fields.push_back(line.substr(at, colon - at));
  fields.push_back(line.substr(at));
  return fields;
}

class SignInEndToEndTest : public testing::ApprovedPcTest {
 protected:
  // The activities the agent uploads on "log", without the PC's name: the text before its
  // last " on ", for those naming one of `users` first; until `expected` have come.
  static std::multiset<std::string> UserActivities(testing::AgentOnTestCloud& pc, const std::set<std::string>& users,
                                                   size_t expected) {
    std::multiset<std::string> gists;
    const auto deadline = Clock::now() + 20s;
    while (gists.size() < expected && Clock::now() < deadline) {
      auto batch = pc.Next("log", std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!batch) break;
      for (const ordered_json& activity : *batch) {
        const std::string event = activity.value("event", "");
        const std::string first = event.substr(0, event.find_first_of(" '"));
        if (users.contains(first)) gists.insert(event.substr(0, event.rfind(" on ")));
      }
    }
    return gists;
  }
};

// The session's first synchronisation asks for the stored users by identifier and for the
// other local accounts by name; the directory's replies take over, rename, sign out and
// disable local accounts, and both stores follow.
TEST_F(SignInEndToEndTest, TheDirectoryReshapesLocalAccountsAndStores) {
  auto pc = MakePc({.passwd = std::string(kSystemAccounts) +
                              "bob:x:1001:1001:Bob:/home/bob:/bin/bash\ncarol:x:1002:1002:Carol:/home/carol:/bin/bash\n"
                              "caroline:x:1003:1003:Another Caroline:/home/caroline:/bin/bash\n"
                              "dave:x:1004:1004::/home/dave:/bin/bash\nerin:x:1005:1005::/home/erin:/bin/bash\n",
                    .shadow = std::string(kSystemShadow) +
                              "bob:!$6$salt$hash:19000:0:99999:7:::\ncarol:$6$salt$hash:19000:0:99999:7:::\n"
                              "caroline:$6$salt$hash:19000:0:99999:7:::\ndave:$6$salt$hash:19000:0:99999:7:::\n"
                              "erin:$6$salt$hash:19000:0:99999:7:::\n",
                    .group = "root:x:0:\nsudo:x:27:\nusers:x:100:bob,carol,caroline,dave,erin\n"});
  const user::UserCtx bob = MakeUser("bob", kPassword);
  const user::UserCtx carol = MakeUser("carol", kPassword);
  const user::UserCtx dave = MakeUser("dave", kPassword);
  const user::UserCtx erin = MakeUser("erin", kPassword);
  const std::vector<user::UserCtx> stored{carol, dave, erin};
  pc->StoreUsers(stored);
  std::map<std::string, std::unique_ptr<testing::LoginSession>> sessions;
  for (const auto& [name, uid] : {std::pair<std::string, uid_t>{"bob", 1001},
                                  {"carol", 1002},
                                  {"caroline", 1003},
                                  {"dave", 1004},
                                  {"erin", 1005}}) {
    sessions[name] = std::make_unique<testing::LoginSession>(pc->root(), name, uid);
  }
  pc->AnswerStartUp();
  pc->Start(/*clock_speed=*/20);  // activities are uploaded every 3 s instead of every minute
  ASSERT_OK(pc->cloud().WaitForDevice(20s)) << pc->agent().Stdout();

  // What the synchronisation asks: stored users by identifier and version, the rest by name.
  std::map<std::string, std::set<std::string>> asked;
  for (int request = 0; request < 2; ++request) {
    auto body = pc->Next("user");
    ASSERT_OK(body) << pc->ServiceLog();
    for (const ordered_json& entry : (*body)["users"]) {
      asked[(*body)["idType"]].insert(entry["id"].get<std::string>() + "@" + entry["version"].dump());
    }
  }
  EXPECT_EQ(asked["ID"], (std::set<std::string>{"id-carol@1", "id-dave@1", "id-erin@1"}));
  EXPECT_EQ(asked["Username"], (std::set<std::string>{"bob@0", "caroline@0"})) << "never root";

  // bob is a directory administrator; carol is now caroline in the directory (same password),
  // whose name a local account already has; dave changed his password; erin is forbidden.
  user::UserCtx caroline = carol;
  caroline.Username = "caroline";
  caroline.DisplayName = "Caroline Doe";
  const user::UserCtx dave_now = MakeUser("dave", "a new password", "0badc0ffee");
  ASSERT_TRUE(pc->Send(
      "user", testing::ReplyText({testing::DirectoryRecord(bob, "administrator")}, "Username", {"root", "caroline"})));
  ASSERT_TRUE(
      pc->Send("user", testing::ReplyText({testing::DirectoryRecord(caroline), testing::DirectoryRecord(dave_now)},
                                          "ID", {}, {"id-erin"})));
  ASSERT_TRUE(pc->LogSaysTimes("Apply message 'user' done", 2)) << pc->ServiceLog();

  const testing::TempRoot& root = pc->root();
  EXPECT_EQ(Fields(AccountLine(root, "etc/passwd", "bob"))[4], "bob Example");
  EXPECT_FALSE(Fields(AccountLine(root, "etc/shadow", "bob"))[1].starts_with("!")) << "taken over: enabled";
  EXPECT_NE(AccountLine(root, "etc/group", "sudo").find("bob"), std::string::npos);
  EXPECT_EQ(AccountLine(root, "etc/passwd", "carol"), "");
  EXPECT_EQ(Fields(AccountLine(root, "etc/passwd", "caroline"))[2], "1002") << "carol's account, renamed";
  EXPECT_EQ(Fields(AccountLine(root, "etc/passwd", "caroline"))[4], "Caroline Doe");
  EXPECT_EQ(Fields(AccountLine(root, "etc/passwd", "caroline-1"))[2], "1003") << "the account in the way, moved aside";
  EXPECT_FALSE(Fields(AccountLine(root, "etc/shadow", "dave"))[1].starts_with("!"));
  const std::vector<std::string> erin_shadow = Fields(AccountLine(root, "etc/shadow", "erin"));
  EXPECT_TRUE(erin_shadow[1].starts_with("!")) << "erin is disabled";
  EXPECT_NE(AccountLine(root, "etc/passwd", "erin"), "") << "never deleted";

  std::map<std::string, user::UserCtx> now;
  for (user::UserCtx& user : pc->StoredUsers()) now[user.UserID] = std::move(user);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now["id-bob"].Username, "bob");
  EXPECT_EQ(now["id-carol"].Username, "caroline");
  EXPECT_EQ(now["id-dave"].SrpVerifier, dave_now.SrpVerifier);
  EXPECT_FALSE(now.contains("id-erin"));
  EXPECT_TRUE(pc->RandomRow("id-dave")->PwDirty) << "password changed";
  EXPECT_FALSE(pc->RandomRow("id-carol")->PwDirty) << "same password under a new name";
  EXPECT_EQ(pc->RandomRow("id-carol")->Username, "caroline");
  EXPECT_FALSE(pc->RandomRow("id-erin").has_value());

  // Signed out: the renamed user, the account moved out of its way, the changed password and
  // the forbidden user. A take-over that raises the privilege keeps the session.
  for (const char* name : {"carol", "caroline", "dave", "erin"}) {
    EXPECT_EQ(sessions[name]->WaitEnded(5s), SIGHUP) << name;
  }
  EXPECT_EQ(sessions["bob"]->WaitEnded(0ms), std::nullopt);

  EXPECT_EQ(UserActivities(*pc, {"bob", "carol", "caroline", "caroline-1", "dave", "erin", "root"}, 6),
            (std::multiset<std::string>{
                "bob has been taken over by Z7 Identity successfully.",
                "bob's privilege has been changed from general user to admin",
                "carol has been renamed to caroline",
                "dave has been forced to sign out",
                "erin has been forced to sign out",
                "erin has been disabled",
            }))
      << pc->ServiceLog();
  EXPECT_EQ(pc->Stop(), 0) << pc->agent().Stdout();
}

// One directory user, one local account, on the PC's account files: the directory's "Alice" is
// the PC's "alice"; an account without a local password (a bare '!') is disabled by its expiry;
// renames that depend on each other and a swap leave each user on its own account (uid); a
// rename to "root" moves nothing.
TEST_F(SignInEndToEndTest, EachDirectoryUserKeepsItsOwnAccount) {
  auto pc = MakePc({.passwd = std::string(kSystemAccounts) +
                              "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                              "alice:x:1001:1001::/home/alice:/bin/bash\nkim:x:1002:1002::/home/kim:/bin/bash\n"
                              "rob:x:1003:1003::/home/rob:/bin/bash\nbob:x:1004:1004::/home/bob:/bin/bash\n"
                              "ann:x:1005:1005::/home/ann:/bin/bash\nben:x:1006:1006::/home/ben:/bin/bash\n"
                              "zed:x:1007:1007::/home/zed:/bin/bash\n",
                    .shadow = std::string(kSystemShadow) +
                              "daemon:*:19000:0:99999:7:::\nalice:$6$salt$hash:19000:0:99999:7:::\n"
                              "kim:!:19000:0:99999:7:::\nrob:$6$salt$hash:19000:0:99999:7:::\n"
                              "bob:$6$salt$hash:19000:0:99999:7:::\nann:$6$salt$hash:19000:0:99999:7:::\n"
                              "ben:$6$salt$hash:19000:0:99999:7:::\nzed:$6$salt$hash:19000:0:99999:7:::\n",
                    .group = "root:x:0:\nsudo:x:27:alice\nusers:x:100:kim,rob,bob,ann,ben,zed\n"});
  std::vector<user::UserCtx> stored;
  for (const char* name : {"rob", "bob", "ann", "ben", "zed"}) stored.push_back(MakeUser(name, kPassword));
  pc->StoreUsers(stored);
  const std::string root_line = AccountLine(pc->root(), "etc/passwd", "root");
  pc->AnswerStartUp();
  pc->Start();
  ASSERT_OK(pc->cloud().WaitForDevice(20s)) << pc->agent().Stdout();

  std::map<std::string, std::set<std::string>> asked;
  for (int request = 0; request < 2; ++request) {
    auto body = pc->Next("user");
    ASSERT_OK(body) << pc->ServiceLog();
    for (const ordered_json& entry : (*body)["users"]) asked[(*body)["idType"]].insert(entry["id"].get<std::string>());
  }
  EXPECT_EQ(asked["Username"], (std::set<std::string>{"alice", "kim"})) << "never root or daemon";

  auto renamed = [&](const char* from, const char* to) {
    user::UserCtx user = MakeUser(from, kPassword);
    user.Username = to;
    return testing::DirectoryRecord(user);
  };
  user::UserCtx alice = MakeUser("Alice", kPassword, "0a0b", "Disabled");
  user::UserCtx kim = MakeUser("kim", kPassword, "0a0b", "Disabled");
  ASSERT_TRUE(pc->Send(
      "user", testing::ReplyText({testing::DirectoryRecord(alice), testing::DirectoryRecord(kim)}, "Username")));
  ASSERT_TRUE(
      pc->Send("user", testing::ReplyText({renamed("rob", "bob"), renamed("bob", "robert"), renamed("ann", "ben"),
                                           renamed("ben", "ann"), renamed("zed", "root")},
                                          "ID")));
  ASSERT_TRUE(pc->LogSaysTimes("Apply message 'user' done", 2)) << pc->ServiceLog();

  const testing::TempRoot& root = pc->root();
  const std::vector<std::string> alice_shadow = Fields(AccountLine(root, "etc/shadow", "alice"));
  EXPECT_TRUE(alice_shadow[1].starts_with("!") && alice_shadow[7] == "1") << "\"Alice\" disabled alice";
  EXPECT_EQ(AccountLine(root, "etc/group", "sudo"), "sudo:x:27:") << "and lowered her";
  EXPECT_EQ(Fields(AccountLine(root, "etc/shadow", "kim"))[7], "1") << "expired: no key log-in either";
  for (const auto& [name, uid] : {std::pair<const char*, const char*>{"bob", "1003"},
                                  {"robert", "1004"},
                                  {"ben", "1005"},
                                  {"ann", "1006"},
                                  {"zed", "1007"}}) {
    EXPECT_EQ(Fields(AccountLine(root, "etc/passwd", name))[2], uid) << name;
  }
  EXPECT_EQ(AccountLine(root, "etc/passwd", "root"), root_line);
  EXPECT_EQ(AccountLine(root, "etc/passwd", "root-1"), "");
  EXPECT_NE(pc->ServiceLog().find("level=error msg=\"Directory user name refused: 'root' (a system account"),
            std::string::npos)
      << pc->ServiceLog();
  std::map<std::string, std::string> names;
  for (const user::UserCtx& user : pc->StoredUsers()) names[user.UserID] = user.Username;
  EXPECT_EQ(names["id-zed"], "zed") << "the refused record is not stored";
  EXPECT_EQ(names["id-ann"], "ben");
  EXPECT_EQ(pc->Stop(), 0) << pc->agent().Stdout();
}

// A name that only looks like a user's (KELVIN SIGN for K, LONG S for s), which a directory that
// compares names by ASCII letter case does not know: neither a sign-in under it nor the
// directory's answer about it changes anything for the user it looks like.
TEST_F(SignInEndToEndTest, ALookAlikeNameChangesNothingForTheUserItLooksLike) {
  auto pc = MakePc({.passwd = std::string(kSystemAccounts) +
                              "kate:x:1001:1001::/home/kate:/bin/bash\nsam:x:1002:1002::/home/sam:/bin/bash\n",
                    .shadow = std::string(kSystemShadow) +
                              "kate:$6$salt$hash:19000:0:99999:7:::\nsam:$6$salt$hash:19000:0:99999:7:::\n",
                    .group = "root:x:0:\nsudo:x:27:\nusers:x:100:kate,sam\n"});
  const user::UserCtx kate = MakeUser("kate", kPassword), sam = MakeUser("sam", kPassword, "05a3");
  const std::vector<user::UserCtx> stored{kate, sam};
  pc->StoreUsers(stored);
  testing::LoginSession kate_session(pc->root(), "kate", 1001), sam_session(pc->root(), "sam", 1002);
  pc->AnswerStartUp();
  pc->Start();
  ASSERT_OK(pc->Next("user")) << pc->ServiceLog();
  ASSERT_TRUE(
      pc->Send("user", testing::ReplyText({testing::DirectoryRecord(kate), testing::DirectoryRecord(sam)}, "ID")));
  ASSERT_TRUE(pc->LogSaysTimes("Apply message 'user' done", 1)) << pc->ServiceLog();
  const std::string shadow_before = testing::ReadFile(pc->root().Path("etc/shadow"));

  const std::string& kelvin_kate = testing::kKelvinSignKate;
  const std::string& long_s_sam = testing::kLongSSam;
  for (const std::string& name : {kelvin_kate, long_s_sam}) {
    auto client = signin::AgentClient::Connect({pc->SocketPath(), 10s});
    ASSERT_OK(client);
    auto refused = (*client)->SignIn(name, "any password");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(signin::ErrUserForbidden())) << refused.error().message();
  }
  EXPECT_FALSE(pc->Next("user", 1s).has_value()) << "a look-alike was taken to the directory";
  // The directory's own answer about the look-alikes, as to a question by name.
  ASSERT_TRUE(pc->Send("user", testing::ReplyText({}, "Username", {kelvin_kate}, {long_s_sam})));
  ASSERT_TRUE(pc->LogSaysTimes("Apply message 'user' done", 2)) << pc->ServiceLog();

  EXPECT_EQ(testing::ReadFile(pc->root().Path("etc/shadow")), shadow_before) << "an account was locked or expired";
  EXPECT_EQ(pc->StoredUsers().size(), 2u) << "an offline record was dropped";
  EXPECT_OK(pc->RandomRow("id-kate"));
  EXPECT_EQ(kate_session.WaitEnded(200ms), std::nullopt) << "kate was signed out";
  EXPECT_EQ(sam_session.WaitEnded(0ms), std::nullopt) << "sam was signed out";
  // kate herself still signs in, online.
  auto client = signin::AgentClient::Connect({pc->SocketPath(), 10s});
  ASSERT_OK(client);
  auto signed_in = std::async(std::launch::async, [&] { return (*client)->SignIn("kate", kPassword); });
  ASSERT_OK(pc->Next("user"));
  ASSERT_TRUE(pc->Send("user", testing::ReplyText({testing::DirectoryRecord(kate)}, "Username")));
  auto result = signed_in.get();
  EXPECT_OK(result);
  EXPECT_EQ(pc->Stop(), 0) << pc->agent().Stdout();
}

// Callers who shut others out: hundreds of sign-ins abandoned while the agent asks the
// directory (as sshd, su and login leave them) give their places back at once, and one user id
// holding its share of the socket for everyone leaves root's socket and its capacity alone.
TEST_F(SignInEndToEndTest, AbandonedSignInsAndOneUserIdsConnectionsShutNobodyOut) {
  constexpr int kLoginTimeoutS = 10;  // the longest look-up: an abandoned one that held its place would show
  auto pc = MakePc({.passwd = std::string(kSystemAccounts) + "alice:x:1001:1001::/home/alice:/bin/bash\n",
                    .shadow = std::string(kSystemShadow) + "alice:$6$salt$hash:19000:0:99999:7:::\n",
                    .group = "root:x:0:\nsudo:x:27:\nusers:x:100:alice\n"},
                   kLoginTimeoutS);
  const user::UserCtx alice = MakeUser("alice", kPassword);
  pc->StoreUsers(std::vector<user::UserCtx>{alice});
  pc->AnswerStartUp();
  pc->Start();
  ASSERT_OK(pc->Next("user")) << pc->ServiceLog();
  ASSERT_TRUE(pc->Send("user", testing::ReplyText({testing::DirectoryRecord(alice)}, "ID")));
  ASSERT_TRUE(pc->LogSaysTimes("Apply message 'user' done", 1)) << pc->ServiceLog();

  // More abandoned look-ups than the root socket has places, each of a name of its own.
  constexpr int kAbandoned = 300;
  for (int i = 0; i < kAbandoned; ++i) {
    testing::Client abandoned(pc->SocketPath());
    ASSERT_TRUE(abandoned.connected()) << i;
    abandoned.Send(R"({"action":"auth","data":{"username":"ghost)" + std::to_string(i) + R"("}})");
  }
  // This process's user id takes its share of the socket for everyone and holds it.
  std::vector<std::unique_ptr<testing::Client>> held;
  for (size_t i = 0; i < ipc::ServerLimits{}.connections_per_peer; ++i) {
    held.push_back(std::make_unique<testing::Client>(pc->UserSocketPath()));
  }
  testing::Client one_more(pc->UserSocketPath());
  EXPECT_EQ(one_more.Receive(), std::nullopt) << "a user id took more than its share";

  const auto start = Clock::now();
  auto client = signin::AgentClient::Connect({pc->SocketPath(), 30s});
  ASSERT_OK(client);
  auto signed_in = std::async(std::launch::async, [&] { return (*client)->SignIn("alice", kPassword); });
  bool answered = false;
  for (int frame = 0; frame <= kAbandoned && !answered; ++frame) {
    auto asked = pc->Next("user");
    ASSERT_OK(asked) << pc->ServiceLog();
    if ((*asked)["users"][0]["id"] == "alice")
      answered = pc->Send("user", testing::ReplyText({testing::DirectoryRecord(alice)}, "Username"));
  }
  auto result = signed_in.get();
  EXPECT_OK(result);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(kLoginTimeoutS) / 2) << "abandoned sign-ins held their places";
  EXPECT_EQ(pc->cloud().accepted(), 1) << "the abandoned look-ups dropped the cloud session";
  EXPECT_EQ(pc->Stop(), 0) << pc->agent().Stdout();
}

// A user without privileges floods the socket for everyone with sign-ins of its own name from
// 40 processes at once: its look-ups share questions to the directory, the cloud session stays
// up, a disable from the directory reaches the PC within seconds, and the log keeps what it
// said before the flood.
TEST_F(SignInEndToEndTest, AFloodOfOneUsersSignInsHarmsNobodyElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the flood as another user, which needs root";
  auto pc = MakePc({.passwd = std::string(kSystemAccounts) + "alice:x:1001:1001::/home/alice:/bin/bash\n",
                    .shadow = std::string(kSystemShadow) + "alice:$6$salt$hash:19000:0:99999:7:::\n",
                    .group = "root:x:0:\nsudo:x:27:\nusers:x:100:alice\n"});
  const user::UserCtx alice = MakeUser("alice", kPassword);
  pc->StoreUsers(std::vector<user::UserCtx>{alice});
  std::filesystem::create_directories(pc->root().Path("run"));
  std::filesystem::permissions(pc->root().Path("run"), std::filesystem::perms(0755));
  ::chmod(pc->root().path().c_str(), 0755);
  const std::string cli = pc->root().Path("bin/velmz7ia-signin");
  std::filesystem::create_directories(std::filesystem::path(cli).parent_path());
  std::filesystem::copy_file(testing::InBuildTree(Z7_SIGNIN_CLI_PATH), cli);
  pc->AnswerStartUp();
  pc->Start();
  ASSERT_OK(pc->Next("user")) << pc->ServiceLog();
  ASSERT_TRUE(pc->Send("user", testing::ReplyText({testing::DirectoryRecord(alice)}, "ID")));
  ASSERT_TRUE(pc->LogSaysTimes("Apply message 'user' done", 1)) << pc->ServiceLog();
  constexpr std::string_view kBefore = "msg=\"[ipcThread] start\"";
  ASSERT_TRUE(pc->LogSays(kBefore));

  std::atomic<bool> flooding{true};
  std::atomic<int> attempts{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 40; ++i) {
    flood.emplace_back([&] {
      while (flooding) {
        (void)testing::RunAs(1001, {cli, "sign-in", "alice", "--password-stdin"}, std::string(kPassword) + "\n");
        ++attempts;
      }
    });
  }
  // The directory answers every question about alice: active for 5 s, then disabled.
  user::UserCtx disabled = alice;
  disabled.UserStatus = "Disabled";
  const auto start = Clock::now();
  int questions = 0;
  std::optional<Clock::time_point> disabled_at, applied_at;
  while (Clock::now() - start < 15s) {
    if (!disabled_at && Clock::now() - start >= 5s) {
      ASSERT_TRUE(pc->Send("user", testing::ReplyText({testing::DirectoryRecord(disabled)}, "Username")));
      disabled_at = Clock::now();
    }
    if (disabled_at && !applied_at && Fields(AccountLine(pc->root(), "etc/shadow", "alice"))[1].starts_with("!")) {
      applied_at = Clock::now();
    }
    if (auto asked = pc->Next("user", 100ms)) {
      ++questions;
      ASSERT_TRUE(
          pc->Send("user", testing::ReplyText({testing::DirectoryRecord(disabled_at ? disabled : alice)}, "Username")));
    }
  }
  // The directory goes on answering while the flood's last sign-ins end: left unanswered, they
  // would rightly take the cloud for gone and drop its session.
  flooding = false;
  std::atomic<bool> flood_ended{false};
  std::thread ending([&] {
    for (std::thread& t : flood) t.join();
    flood_ended = true;
  });
  while (!flood_ended) {
    if (auto asked = pc->Next("user", 100ms)) {
      ++questions;
      EXPECT_TRUE(pc->Send("user", testing::ReplyText({testing::DirectoryRecord(disabled)}, "Username")));
    }
  }
  ending.join();

  ASSERT_OK(applied_at) << "the disable never reached the PC";
  EXPECT_LT(*applied_at - *disabled_at, 3s) << "the disable reached the PC late";
  EXPECT_LT(questions, attempts) << "every look-up asked the directory on its own";
  std::string every_log;
  for (const auto& entry : std::filesystem::directory_iterator(pc->root().DataPath("log"))) {
    every_log += testing::ReadFile(entry.path().string());
  }
  // What ended a session, should one have ended: the lines of the conversation's ending.
  std::string endings;
  for (size_t at = 0; at < every_log.size() && endings.size() < 8192;) {
    const size_t end = std::min(every_log.find('\n', at), every_log.size());
    const std::string_view line(every_log.data() + at, end - at);
    for (std::string_view mark : {"func=RunTask", "timeout", "connection is closed", "fallback"}) {
      if (line.find(mark) != std::string_view::npos) {
        endings.append(line).append("\n");
        break;
      }
    }
    at = end + 1;
  }
  EXPECT_EQ(pc->cloud().accepted(), 1) << "the flood dropped the cloud session:\n" << endings;
  EXPECT_NE(every_log.find(kBefore), std::string::npos) << "the flood rotated the log's history away";
  // The log holds 17 MiB (service.log and 16 rotations): the flood's lines of 15 s fill an eighth
  // of it at most, so that it would take minutes, not seconds, to push the history out.
  EXPECT_LT(every_log.size(), 17u * 1024 * 1024 / 8) << "the flood's lines are not limited";
  EXPECT_EQ(pc->Stop(), 0) << pc->agent().Stdout();
}

// A sign-in through the socket: refused without a directory or a store, looked up in the
// directory while connected (answered by status), served from the verifier store after
// "set_connected" took the agent off the cloud, and the device random key after each.
// Online with a second factor: a wrong code and a used one are refused like wrong passwords,
// and the cloud hears of both as activities.
TEST_F(SignInEndToEndTest, RefusedAndReusedCodesAreActivitiesTheCloudSees) {
  auto pc = MakePc({.passwd = std::string(kSystemAccounts) + "alice:x:1001:1001::/home/alice:/bin/bash\n",
                    .shadow = std::string(kSystemShadow) + "alice:!:19000:0:99999:7:::\n",
                    .group = "root:x:0:\nusers:x:100:alice\n"});
  pc->root().WriteData("second_factor", "with_key");
  user::UserCtx alice = MakeUser("alice", kPassword);
  alice.TOTPKey = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  const auto key = crypto::ParseOneTimeKey(alice.TOTPKey).value();
  const std::string code = crypto::CodeOfStep(key, crypto::StepAt(key, std::chrono::system_clock::now()));
  pc->Start(/*clock_speed=*/10);  // the uploader's pace
  ASSERT_OK(pc->Next("deviceMetaKey", 20s)) << pc->ServiceLog();
  ASSERT_TRUE(pc->SendMasterKeyAndAnswerStartUp());
  ASSERT_OK(pc->Next("user")) << pc->ServiceLog();
  const std::string reply = testing::ReplyText({testing::DirectoryRecord(alice)}, "Username");
  ASSERT_TRUE(pc->Send("user", reply));
  ASSERT_TRUE(pc->LogSaysTimes("Apply message 'user' done", 1)) << pc->ServiceLog();
  ASSERT_TRUE(pc->ServesSignIns()) << pc->ServiceLog();
  const auto sign_in = [&](const std::string& given) {
    auto client = signin::AgentClient::Connect({pc->SocketPath(), 40s});
    EXPECT_OK(client);
    auto signed_in = std::async(std::launch::async, [&] { return (*client)->SignIn("alice", kPassword, given); });
    EXPECT_OK(pc->Next("user")) << pc->ServiceLog();
    EXPECT_TRUE(pc->Send("user", reply));
    return signed_in.get();
  };
  const std::string wrong = code == "000000" ? "111111" : "000000";
  auto refused = sign_in(wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(signin::ErrWrongPassword())) << refused.error().message();
  EXPECT_OK(sign_in(code));
  auto reused = sign_in(code);
  ASSERT_FALSE(reused.has_value());
  EXPECT_TRUE(reused.error().Is(signin::ErrWrongPassword())) << reused.error().message();

  const auto gists = UserActivities(*pc, {"alice"}, 2);
  const auto has = [&](std::string_view start) {
    return std::any_of(gists.begin(), gists.end(), [&](const std::string& g) { return g.starts_with(start); });
  };
  EXPECT_TRUE(has("alice gave a wrong verification code signing in to")) << ::testing::PrintToString(gists);
  EXPECT_TRUE(has("alice gave a verification code that was used already")) << ::testing::PrintToString(gists);
}

TEST_F(SignInEndToEndTest, SignInOnlineOfflineAndRefusedByStatus) {
  constexpr int kLoginTimeoutS = 30;  // any wait for the directory would show
  auto pc = MakePc({.passwd = std::string(kSystemAccounts) + "alice:x:1001:1001::/home/alice:/bin/bash\n",
                    .shadow = std::string(kSystemShadow) + "alice:$6$salt$hash:19000:0:99999:7:::\n",
                    .group = "root:x:0:\nsudo:x:27:\nusers:x:100:alice\n"},
                   kLoginTimeoutS);
  const user::UserCtx alice = MakeUser("alice", kPassword);
  auto connect = [&] {
    auto client = signin::AgentClient::Connect({pc->SocketPath(), 40s});
    EXPECT_OK(client);
    return client ? std::move(*client) : nullptr;
  };
  auto random_key_after_sign_in = [&](signin::AgentClient& client) -> std::string {
    auto key = client.GetRandomKey("alice");
    return key ? std::string(key->view()) : key.error().message();
  };

  // Before the cloud has sent the master key no store is open and the agent is not connected.
  pc->Start();
  ASSERT_OK(pc->Next("deviceMetaKey", 20s)) << pc->ServiceLog();
  {
    auto client = connect();
    ASSERT_NE(client, nullptr);
    const auto start = Clock::now();
    auto refused = client->SignIn("alice", kPassword);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(signin::ErrDirectoryUnavailable())) << refused.error().message();
    EXPECT_LT(Clock::now() - start, 5s);
  }

  // The session comes up; its first synchronisation stores alice.
  ASSERT_TRUE(pc->SendMasterKeyAndAnswerStartUp());
  auto asked = pc->Next("user");
  ASSERT_OK(asked) << pc->ServiceLog();
  ASSERT_TRUE(pc->Send("user", testing::ReplyText({testing::DirectoryRecord(alice)}, "Username", {"root"})));
  ASSERT_TRUE(pc->LogSaysTimes("Apply message 'user' done", 1)) << pc->ServiceLog();
  {
    auto client = connect();
    ASSERT_NE(client, nullptr);
    for (int wait = 0; wait < 200 && !client->CheckWebsocketConnected().value_or(false); ++wait) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(client->CheckWebsocketConnected().value_or(false)) << pc->ServiceLog();
  }

  // Online: every sign-in asks the directory for the name, and its answer decides.
  struct Case {
    std::string user;
    std::string reply;           // empty: the agent must not ask
    const base::Error* refusal;  // null: signed in
    std::string reason;          // the agent's reason for the refusal
    bool alice_enabled;          // alice's local account afterwards: the reply is applied to it
  };
  auto with_status = [&](std::string status) {
    user::UserCtx record = alice;
    record.UserStatus = std::move(status);
    return testing::ReplyText({testing::DirectoryRecord(record)}, "Username");
  };
  const Case cases[] = {
      {"alice", with_status("Disabled"), &signin::ErrUserDisabled(), "(code 8: user disabled)", false},
      {"alice", with_status("Staged"), &signin::ErrUserStaged(), "(code 9: user staged)", true},
      {"alice", with_status("PasswordPending"), &signin::ErrPasswordPending(), "(code 10: user password pending)",
       true},
      {"alice", with_status("PasswordExpired"), &signin::ErrPasswordExpired(), "(code 11: user password expired)",
       true},
      {"alice", with_status("Locked"), &signin::ErrUnknownUserStatus(), "(code 7: unknown user status (Locked))", true},
      {"frank", testing::ReplyText({}, "Username", {}, {"frank"}), &signin::ErrUserForbidden(),
       "(code 5: request server failed)", true},
      {"GUEST", "", &signin::ErrUserForbidden(), "(code 5: request server failed)", true},
      // Root and the system accounts are never taken to the directory.
      {"root", "", &signin::ErrUserForbidden(), "(code 5: request server failed)", true},
      {"Root", "", &signin::ErrUserForbidden(), "(code 5: request server failed)", true},
      {"alice", with_status("Active"), nullptr, "", true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.reply);
    auto client = connect();
    ASSERT_NE(client, nullptr);
    auto signed_in = std::async(std::launch::async, [&] { return client->SignIn(c.user, kPassword); });
    if (!c.reply.empty()) {
      // A "user" frame of an earlier case (or of the refused guest) would show up here.
      auto look_up = pc->Next("user");
      ASSERT_OK(look_up) << pc->ServiceLog();
      EXPECT_EQ(look_up->dump(), R"({"users":[{"id":")" + c.user + R"(","version":0}],"idType":"Username"})");
      ASSERT_TRUE(pc->Send("user", c.reply));
    }
    auto result = signed_in.get();
    // The account follows the reply on the accounts lane, a moment after a refusal was answered.
    const auto alice_enabled = [&] {
      return !Fields(AccountLine(pc->root(), "etc/shadow", "alice"))[1].starts_with("!");
    };
    for (int wait = 0; wait < 250 && alice_enabled() != c.alice_enabled; ++wait) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(alice_enabled(), c.alice_enabled);
    if (c.refusal == nullptr) {
      ASSERT_OK(result);
      EXPECT_EQ(result->user_id, "id-alice");
      EXPECT_EQ(random_key_after_sign_in(*client), secrets_->random_key);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().Is(*c.refusal)) << result.error().message();
      EXPECT_NE(result.error().message().find(c.reason), std::string::npos) << result.error().message();
      EXPECT_FALSE(client->GetRandomKey("alice").has_value()) << "the connection is not signed in";
    }
  }

  ASSERT_EQ(pc->StoredUsers().size(), 1u);
  EXPECT_EQ(pc->StoredUsers()[0].UserStatus, "Active");

  // Offline: the agent answers from the verifier store at once, without the directory.
  auto client = connect();
  ASSERT_NE(client, nullptr);
  ASSERT_OK(client->SetConnected(false));
  EXPECT_EQ(client->CheckWebsocketConnected().value_or(true), false);
  {
    auto offline = connect();
    ASSERT_NE(offline, nullptr);
    const auto start = Clock::now();
    auto signed_in = offline->SignIn("alice", kPassword);
    ASSERT_OK(signed_in) << pc->ServiceLog();
    EXPECT_LT(Clock::now() - start, 5s) << "an offline sign-in waits for nothing";
    EXPECT_EQ(random_key_after_sign_in(*offline), secrets_->random_key);
    auto wrong = connect()->SignIn("alice", "not the password");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().Is(signin::ErrWrongPassword())) << wrong.error().message();
  }

  // Back on: the answer comes once the agent has connected again.
  ASSERT_OK(client->SetConnected(true));
  EXPECT_EQ(client->CheckWebsocketConnected().value_or(false), true);
  EXPECT_EQ(pc->cloud().accepted(), 2);
  EXPECT_EQ(pc->Stop(), 0) << pc->agent().Stdout();
}

// A restart while the cloud is away (a reboot on a train, an upgrade): the master key's copy at
// rest opens the verifier store, unless the setting keeps the key in memory only.
TEST_F(SignInEndToEndTest, AfterARestartWithoutTheCloudTheStoreSignsInAsTheSettingAllows) {
  const user::UserCtx alice = MakeUser("alice", kPassword);
  for (const std::string sealing : {"memory", "key2", "tpm"}) {
    SCOPED_TRACE(sealing);
    auto pc = MakePc({.passwd = std::string(kSystemAccounts) + "alice:x:1001:1001::/home/alice:/bin/bash\n",
                      .shadow = std::string(kSystemShadow) + "alice:!:19000:0:99999:7:::\n",
                      .group = "root:x:0:\nusers:x:100:alice\n"});
    std::optional<testing::SoftwareTpm> tpm;
    if (sealing == "tpm") {
      tpm.emplace(pc->root().Path("tpm"));
      pc->root().WriteData(crypto::kTpmInterfaceSetting, tpm->tcti());
    }
    pc->root().WriteData(crypto::kMasterKeyAtRestSetting, sealing);

    // Connected once: the master key arrives and a synchronisation stores alice.
    pc->Start();
    ASSERT_OK(pc->Next("deviceMetaKey", 20s)) << pc->ServiceLog();
    ASSERT_TRUE(pc->SendMasterKeyAndAnswerStartUp());
    ASSERT_OK(pc->Next("user")) << pc->ServiceLog();
    ASSERT_TRUE(pc->Send("user", testing::ReplyText({testing::DirectoryRecord(alice)}, "Username", {"root"})));
    ASSERT_TRUE(pc->LogSays("Apply message 'user' done")) << pc->ServiceLog();
    ASSERT_EQ(pc->Stop(), 0);

    // The cloud is away for the whole next run.
    pc->root().WriteData("domain", "localhost:1");
    pc->Start();
    ASSERT_TRUE(pc->ServesSignIns(2)) << pc->ServiceLog();
    auto client = signin::AgentClient::Connect({pc->SocketPath(), 40s});
    ASSERT_OK(client);
    auto signed_in = (*client)->SignIn("alice", kPassword);
    if (sealing == "memory") {
      ASSERT_FALSE(signed_in.has_value());
      EXPECT_TRUE(signed_in.error().Is(signin::ErrDirectoryUnavailable())) << signed_in.error().message();
      EXPECT_FALSE((*client)->CheckMasterKey().value_or(true));
      EXPECT_FALSE(testing::Exists(pc->root().DataPath(crypto::kSealedMasterKeyFile)));
    } else {
      ASSERT_OK(signed_in) << pc->ServiceLog();
      auto key = (*client)->GetRandomKey("alice");
      ASSERT_OK(key);
      EXPECT_EQ(key->view(), secrets_->random_key);
      EXPECT_TRUE((*client)->CheckMasterKey().value_or(false));
      EXPECT_TRUE(pc->LogSays("master key restored from its copy at rest")) << pc->ServiceLog();
    }
    EXPECT_EQ(pc->Stop(), 0);
  }
}

// Work that takes time runs beside the router: while a package trickles in, and while a large
// reply waits for the account section that another process holds, a sign-in is answered with
// the directory's own record (a password the store does not know yet) and a directory disable
// reaches the PC; the trickle is abandoned at its bound.
TEST_F(SignInEndToEndTest, SignInsAndADisableAreAnsweredWhileADownloadAndALargeReplyTakeTheirTime) {
  constexpr std::string_view kSecondPassword = "the directory's second password";
  constexpr std::string_view kThirdPassword = "the directory's third password";
  const user::UserCtx alice = MakeUser("alice", kPassword);
  const user::UserCtx bob = MakeUser("bob", kPassword, "0b0b");
  auto pc = MakePc({.passwd = std::string(kSystemAccounts) + "alice:x:1001:1001::/home/alice:/bin/bash\n" +
                              "bob:x:1002:1002::/home/bob:/bin/bash\n",
                    .shadow = std::string(kSystemShadow) + "alice:!:19000:0:99999:7:::\nbob:!:19000:0:99999:7:::\n",
                    .group = "root:x:0:\nusers:x:100:alice,bob\n"},
                   10);
  const user::UserCtx users[] = {alice, bob};
  pc->StoreUsers(users);
  pc->root().WriteData("download_stall_seconds", "4");
  pc->root().WriteData("download_min_rate", "1024");
  testing::FileServer packages;
  packages.Serve("/agent.deb", {testing::FileServer::Kind::kTrickle, 200, std::string(64 * 1024, 'p')});

  pc->Start();
  ASSERT_OK(pc->Next("deviceMetaKey", 20s)) << pc->ServiceLog();
  ASSERT_TRUE(pc->SendMasterKeyAndAnswerStartUp());
  ASSERT_OK(pc->Next("user")) << pc->ServiceLog();
  ASSERT_TRUE(
      pc->Send("user", testing::ReplyText({testing::DirectoryRecord(alice), testing::DirectoryRecord(bob)}, "ID")));
  ASSERT_TRUE(pc->LogSays("Apply message 'user' done")) << pc->ServiceLog();
  ASSERT_TRUE(pc->ServesSignIns()) << pc->ServiceLog();
  auto client = signin::AgentClient::Connect({pc->SocketPath(), 40s});
  ASSERT_OK(client);
  for (int wait = 0; wait < 200 && !(*client)->CheckWebsocketConnected().value_or(false); ++wait) {
    std::this_thread::sleep_for(50ms);
  }
  // A sign-in that the directory answers with `record`; how long it took.
  auto sign_in_answered_by = [&](const user::UserCtx& record, std::string_view password) {
    auto connection = signin::AgentClient::Connect({pc->SocketPath(), 40s});
    EXPECT_OK(connection);
    const auto start = Clock::now();
    auto signed_in = std::async(std::launch::async, [&] { return (*connection)->SignIn("alice", password); });
    auto look_up = pc->Next("user");
    EXPECT_OK(look_up) << pc->ServiceLog();
    EXPECT_TRUE(pc->Send("user", testing::ReplyText({testing::DirectoryRecord(record)}, "Username")));
    auto result = signed_in.get();
    EXPECT_OK(result) << (result ? "" : result.error().message()) << pc->ServiceLog();
    return Clock::now() - start;
  };

  // A package that trickles in, a byte each 100 ms.
  const auto announced = Clock::now();
  ASSERT_TRUE(pc->Send("deviceUpgrade", R"({"major":"1","minor":"0","hotfix":"0","build_number":"99999","url":")" +
                                            packages.base_url() + R"(/agent.deb","checksum":"00"})"));
  ASSERT_TRUE(pc->LogSays("download from")) << pc->ServiceLog();
  const user::UserCtx alice_second = MakeUser("alice", kSecondPassword, "0a0a");
  EXPECT_LT(sign_in_answered_by(alice_second, kSecondPassword), 3s);
  // The directory disables bob: the agent asks for his record and locks his account at once.
  ASSERT_TRUE(pc->Send("userChangedEvent", R"({"id":"id-bob","username":"bob","event":"disable","version":2})"));
  ASSERT_OK(pc->Next("user")) << pc->ServiceLog();
  user::UserCtx bob_disabled = bob;
  bob_disabled.UserStatus = "Disabled";
  ASSERT_TRUE(pc->Send("user", testing::ReplyText({testing::DirectoryRecord(bob_disabled)}, "ID")));
  const auto bob_expired = [&] { return Fields(AccountLine(pc->root(), "etc/shadow", "bob"))[7] == "1"; };
  for (int wait = 0; wait < 150 && !bob_expired(); ++wait) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(bob_expired()) << "bob's account is not disabled: " << AccountLine(pc->root(), "etc/shadow", "bob");
  EXPECT_EQ(pc->LogCount("below the least average rate"), 0) << "the download ended before the rest was answered";
  ASSERT_TRUE(pc->LogSays("below the least average rate", 20s)) << pc->ServiceLog();
  EXPECT_LT(Clock::now() - announced, 12s) << "the trickle was held past its bound of 4 s";

  // A large reply waits for the account section, which another process holds.
  {
    testing::LockingChild accounts(pc->root().DataPath("Z7IdentityAgentUserSync"));
    std::vector<protocol::UserInfo> many;
    for (int i = 0; i < 2000; ++i)
      many.push_back(testing::DirectoryRecord(MakeUser(fmt::format("user{}", i), kPassword)));
    ASSERT_TRUE(pc->Send("user", testing::ReplyText(std::move(many), "ID")));
    const user::UserCtx alice_third = MakeUser("alice", kThirdPassword, "0a0c");
    EXPECT_LT(sign_in_answered_by(alice_third, kThirdPassword), 2s) << "the sign-in waited for the large reply";
  }
  EXPECT_EQ(pc->Stop(), 0);
}

}  // namespace
}  // namespace z7
