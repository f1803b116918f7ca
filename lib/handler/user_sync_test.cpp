// The "user" reply handler, the full synchronisation and the change notice, against the real
// stores in a temporary root, a mocked account platform and a fake cloud side.
#include "lib/handler/user_sync.h"

// Replies are written with designated initializers naming only the lists a case uses.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <filesystem>
#include <span>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/handler/mock_accounts_testing.h"
#include "lib/handler/user_change.h"
#include "lib/protocol/json_codec.h"
#include "lib/user/errors.h"
#include "lib/user/platform/user_platform.h"
#include "lib/utils/system_lock.h"
#include "test/support/fake_outbound.h"
#include "test/support/temp_root.h"

namespace z7::handler {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::NiceMock;
using ::testing::Return;
using testing::MockAccounts;

// Keeps every activity as "event first-argument".
class RecordedActivities : public activity::ActivityStore {
 public:
  base::Result<void> Insert(std::span<const db::ActivityCtx> rows) override {
    for (const auto& row : rows) events.push_back(row.Event + " " + (row.DisplayArgs.empty() ? "" : row.DisplayArgs[0]));
    return {};
  }
  base::Result<std::vector<db::ActivityCtx>> List(size_t) override { return std::vector<db::ActivityCtx>{}; }
  base::Result<void> Delete(std::span<const std::uint64_t>) override { return {}; }
  std::vector<std::string> events;
};

protocol::UserInfo Info(std::string id, std::string name, std::string salt = "0a0b", std::string verifier = "0c0d") {
  return protocol::UserInfo{.ID = std::move(id), .Username = std::move(name), .DisplayName = "Display",
                            .HashType = "argon2", .HashMeta = "m=1", .SrpVerifier = std::move(verifier),
                            .SrpSalt = std::move(salt), .UserStatus = "Active", .Privilege = "general", .Version = 4};
}

struct Completion {
  std::string username;
  bool forbidden;
  bool operator==(const Completion&) const = default;
};

class UserSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDataFolder();
    std::filesystem::create_directories(root_.DataPath("data"));
    root_.Write("etc/passwd", "velmz7iaaccount:x:990:990::/nonexistent:/bin/false\n");
    std::string key(32, 'r');
    ASSERT_TRUE(random_key_.Set(key).has_value());
    ASSERT_TRUE(random_db_.InitWithPath(root_.DataPath("random.db")).has_value());
    ASSERT_TRUE(verifier_db_.InitWithPath(random_key_, root_.DataPath("data/verifier.db")).has_value());
  }
  void Store(const protocol::UserInfo& info, bool pw_dirty = false, std::int64_t last_login = 0) {
    const user::UserCtx ctx = protocol::ToUserCtx(info);
    ASSERT_TRUE(verifier_db_.Insert(std::span(&ctx, 1)).has_value());
    const db::RandomDbUserCtx row{info.ID, info.Username, info.DisplayName, pw_dirty, info.HashType, info.HashMeta,
                                  last_login};
    ASSERT_TRUE(random_db_.InsertUser(std::span(&row, 1)).has_value());
  }
  void Reply(protocol::UserInfos reply) { user_.Handle(protocol::Dump(reply)); }
  std::vector<std::string> StoredNames() {
    std::vector<std::string> names;
    const auto users = verifier_db_.ListUsers();
    EXPECT_TRUE(users.has_value());
    if (users) {
      for (const auto& u : *users) names.push_back(u.Username);
    }
    return names;
  }

  z7::testing::TempRoot root_;
  crypto::Protector random_key_;
  db::randomDb random_db_;
  db::verifierDb verifier_db_;
  utils::SystemLock account_section_{utils::newSystemLock("Z7IdentityAgentUserSync")};
  utils::SystemLock db_section_{utils::newSystemLock("Z7IdentityAgentDBSync")};
  NiceMock<MockAccounts> accounts_;
  RecordedActivities recorded_;
  activity::PendingActivities pending_;
  activity::ActivityLog activities_{recorded_, pending_, "pc1"};
  z7::testing::FakeOutbound outbound_;
  utils::FlagWatcher flags_;
  std::vector<Completion> completed_;
  UserSyncParts parts_{accounts_, verifier_db_, random_db_, account_section_, db_section_, activities_, outbound_,
                       flags_, [this](const user::UserCtx& ctx, bool forbidden) {
                         completed_.push_back({ctx.Username, forbidden});
                       }};
  User user_{parts_};
};

TEST_F(UserSyncTest, LocalAccountIsTakenOverByANewDirectoryUser) {
  ON_CALL(accounts_, IsExists("alice")).WillByDefault(Return(true));
  EXPECT_CALL(accounts_, Logout(_)).Times(0);  // no stored record: no password change to sign out for
  EXPECT_CALL(accounts_, Modify(protocol::ToUserCtx(Info("id-a", "alice"))));
  Reply({.Users = {Info("id-a", "alice")}, .IDType = "Username"});

  EXPECT_EQ(*verifier_db_.GetByUserID("id-a"), protocol::ToUserCtx(Info("id-a", "alice")));
  const auto row = random_db_.GetUser("id-a", "");
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->PwDirty);
  EXPECT_EQ(row->FullName, "Display");
  EXPECT_THAT(completed_, ElementsAre(Completion{"alice", false}));
  EXPECT_THAT(recorded_.events, IsEmpty());
}

TEST_F(UserSyncTest, PasswordChangeSignsOutAndMarksTheRowKeepingItsLastSignIn) {
  Store(Info("id-a", "alice"), /*pw_dirty=*/false, /*last_login=*/1700000000);
  ON_CALL(accounts_, IsExists("alice")).WillByDefault(Return(true));
  EXPECT_CALL(accounts_, Logout("alice"));
  Reply({.Users = {Info("id-a", "alice", "0a0c")}, .IDType = "ID"});

  const auto row = random_db_.GetUser("id-a", "");
  EXPECT_TRUE(row->PwDirty);
  EXPECT_EQ(row->LastLogin, 1700000000);
  EXPECT_EQ(verifier_db_.GetByUserID("id-a")->SrpSalt, "0a0c");
  EXPECT_THAT(recorded_.events, ElementsAre("user_signed_out alice"));
}

TEST_F(UserSyncTest, UnchangedPasswordKeepsThePasswordChangedFlagOfTheRow) {
  Store(Info("id-a", "alice"), /*pw_dirty=*/true);
  Reply({.Users = {Info("id-a", "alice")}, .IDType = "ID"});
  EXPECT_TRUE(random_db_.GetUser("id-a", "")->PwDirty);
  Store(Info("id-b", "bob"), /*pw_dirty=*/false);
  Reply({.Users = {Info("id-b", "bob")}, .IDType = "ID"});
  EXPECT_FALSE(random_db_.GetUser("id-b", "")->PwDirty);
}

TEST_F(UserSyncTest, ForbiddenUserIsRemovedSignedOutAndDisabled) {
  Store(Info("id-a", "alice"));
  Store(Info("id-b", "bob"));
  ON_CALL(accounts_, IsExists("alice")).WillByDefault(Return(true));
  EXPECT_CALL(accounts_, SetEnabled("alice", false));
  Reply({.Forbidden = {"id-a"}, .IDType = "ID"});

  EXPECT_THAT(StoredNames(), ElementsAre("bob"));
  EXPECT_FALSE(random_db_.GetUser("id-a", "").has_value());
  EXPECT_THAT(recorded_.events, ElementsAre("user_signed_out alice", "user_disabled alice"));
  EXPECT_THAT(completed_, ElementsAre(Completion{"alice", true}));
}

TEST_F(UserSyncTest, AccountAlreadySignedOutAndDisabledRecordsNothing) {
  Store(Info("id-a", "alice"));
  ON_CALL(accounts_, IsExists("alice")).WillByDefault(Return(true));
  ON_CALL(accounts_, Logout("alice")).WillByDefault(Return(base::Unexpected(base::Errorf("wrapped {}", user::ErrDupLogout()))));
  ON_CALL(accounts_, GetEnabled("alice")).WillByDefault(Return(false));
  EXPECT_CALL(accounts_, SetEnabled(_, _)).Times(0);
  Reply({.NotFound = {"ALICE"}, .IDType = "Username"});
  EXPECT_THAT(StoredNames(), IsEmpty());
  EXPECT_THAT(recorded_.events, IsEmpty());
}

// Names and identifiers the store does not know change nothing; only a name completes a sign-in.
TEST_F(UserSyncTest, UnknownInvalidEntriesOnlyCompleteWaitingSignInsByName) {
  Store(Info("id-a", "alice"));
  Reply({.NotFound = {"carol"}, .IDType = "Username"});
  Reply({.NotFound = {"id-x"}, .Forbidden = {"id-y"}, .IDType = "ID"});
  Reply({.NotFound = {"alice"}, .IDType = "Email"});  // an id type of no meaning
  EXPECT_THAT(StoredNames(), ElementsAre("alice"));
  EXPECT_THAT(completed_, ElementsAre(Completion{"carol", true}));
}

TEST_F(UserSyncTest, RenamedUserIsSignedOutRenamedAndModifiedUnderTheNewName) {
  Store(Info("id-a", "alice"));
  ON_CALL(accounts_, IsExists("alice")).WillByDefault(Return(true));
  ON_CALL(accounts_, IsExists("alicia")).WillByDefault(Return(true));
  {
    ::testing::InSequence order;
    EXPECT_CALL(accounts_, LogoutWithoutCheck("alice"));
    EXPECT_CALL(accounts_, ForceRename("alice", "alicia", "%s-%d", 999));
    EXPECT_CALL(accounts_, Modify(::testing::Field(&user::UserCtx::Username, "alicia")));
  }
  Reply({.Users = {Info("id-a", "alicia")}, .IDType = "ID"});
  EXPECT_THAT(StoredNames(), ElementsAre("alicia"));
  EXPECT_THAT(recorded_.events, ElementsAre("user_renamed alice"));
}

TEST_F(UserSyncTest, ExcludedAccountsAreNeverStoredAndGarbageIsDropped) {
  Reply({.Users = {Info("id-g", "Guest"), Info("id-s", "velmz7iaaccount")}, .IDType = "Username"});
  user_.Handle(R"({"users":"nope"})");
  user_.Handle("not json");
  EXPECT_THAT(StoredNames(), IsEmpty());
}

TEST_F(UserSyncTest, ThousandsOfUsersInOneReply) {
  protocol::UserInfos reply{.IDType = "Username"};
  for (int i = 0; i < 3000; ++i) reply.Users.push_back(Info("id-" + std::to_string(i), "user" + std::to_string(i)));
  Reply(reply);
  EXPECT_EQ(verifier_db_.ListUsers()->size(), 3000u);
  EXPECT_EQ(completed_.size(), 3000u);
  EXPECT_EQ(completed_.front().username, "user2999");  // the last record first
}

TEST_F(UserSyncTest, RemoteSyncDropsUsersWithoutAccountAndAsksByIdAndByName) {
  Store(Info("id-a", "alice"));
  Store(Info("id-c", "carol"));
  ON_CALL(accounts_, List()).WillByDefault(Return(std::vector<std::string>{"Alice", "bob", "GUEST", "velmz7iaaccount"}));
  AgentSyncService sync(parts_);
  ASSERT_TRUE(sync.SyncUser(false).has_value());
  EXPECT_THAT(StoredNames(), ElementsAre("alice"));
  EXPECT_FALSE(random_db_.GetUser("id-c", "").has_value());
  auto by_id = outbound_.Next();
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->body, R"({"users":[{"id":"id-a","version":4}],"idType":"ID"})");
  auto by_name = outbound_.Next();
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->body, R"({"users":[{"id":"bob","version":0}],"idType":"Username"})");
}

TEST_F(UserSyncTest, LocalSyncTurnsRemoteOnlyForNewNamesWhileConnected) {
  Store(Info("id-a", "alice"));
  ON_CALL(accounts_, List()).WillByDefault(Return(std::vector<std::string>{"alice"}));
  AgentSyncService sync(parts_);

  EXPECT_CALL(accounts_, Modify(_)).Times(1);  // offline: applied locally, names not remembered
  ASSERT_TRUE(sync.SyncUser(true).has_value());
  EXPECT_FALSE(outbound_.Next(std::chrono::milliseconds(0)).has_value());

  flags_.set(true, {utils::kConnected});
  ASSERT_TRUE(sync.SyncUser(true).has_value());  // every name is new to the first one
  EXPECT_TRUE(outbound_.Next().has_value());

  EXPECT_CALL(accounts_, Modify(_)).Times(1);
  ASSERT_TRUE(sync.SyncUser(true).has_value());
  EXPECT_FALSE(outbound_.Next(std::chrono::milliseconds(0)).has_value());
}

TEST_F(UserSyncTest, ChangeNoticeAsksByStoredIdentityOrByExistingName) {
  Store(Info("id-a", "alice"));
  ON_CALL(accounts_, IsExists("bob")).WillByDefault(Return(true));
  UserChange change(parts_);
  change.Handle(R"({"id":"id-a","username":"renamed","event":"update","meta":"","version":9})");
  change.Handle(R"({"id":"id-x","username":"nobody","event":"update","meta":"","version":1})");
  change.Handle(R"({"id":"id-y","username":"GUEST","event":"update","meta":"","version":1})");
  change.Handle(R"({"id":"id-b","username":"bob","event":"update","meta":"","version":1})");
  EXPECT_EQ(outbound_.Next()->body, R"({"users":[{"id":"id-a","version":4}],"idType":"ID"})");
  EXPECT_EQ(outbound_.Next()->body, R"({"users":[{"id":"bob","version":0}],"idType":"Username"})");
  EXPECT_FALSE(outbound_.Next(std::chrono::milliseconds(0)).has_value());
}

TEST_F(UserSyncTest, SignOutForPasswordStatusAndLoweredPrivilegeOnly) {
  struct Case {
    std::string what;
    bool found;
    std::string salt;
    std::string status;
    std::string current;
    std::string next;
    bool sign_out;
  };
  const Case cases[] = {
      {"password changed", true, "0a0c", "Active", "general", "general", true},
      {"first take-over ignores the password", false, "0a0c", "Active", "general", "general", false},
      {"disabled", false, "0a0b", "Disabled", "general", "general", true},
      {"administrator to general", true, "0a0b", "Active", "administrator", "general", true},
      {"administrator to sudo", true, "0a0b", "Active", "administrator", "sudo", true},
      {"sudo to general", true, "0a0b", "Active", "sudo", "general", true},
      {"local_admin to general", true, "0a0b", "Active", "local_admin", "general", true},
      {"general to administrator", true, "0a0b", "Active", "general", "administrator", false},
      {"letter case differs", true, "0a0b", "Active", "Administrator", "general", false},
  };
  const user::UserCtx stored = protocol::ToUserCtx(Info("id-a", "alice"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    protocol::UserInfo next = Info("id-a", "alice", c.salt);
    next.UserStatus = c.status;
    next.Privilege = c.next;
    ON_CALL(accounts_, GetPrivilege("alice")).WillByDefault(Return(c.current));
    EXPECT_EQ(isNeedLogout(accounts_, c.found, stored, next), c.sign_out);
  }
}

TEST_F(UserSyncTest, ModifyRecordsEnabledStateAndPrivilegeChanges) {
  protocol::UserInfo next = Info("id-a", "alice");
  next.Privilege = "administrator";
  ON_CALL(accounts_, GetEnabled("alice")).WillByDefault(Return(false));
  ASSERT_TRUE(modifyUserAndNotify(accounts_, activities_, false, next, {}).has_value());
  EXPECT_THAT(recorded_.events, ElementsAre("user_enabled alice", "user_privilege_changed alice"));

  ON_CALL(accounts_, Logout("alice")).WillByDefault(Return(base::Unexpected(base::Error("no session bus"))));
  next.UserStatus = "Disabled";
  EXPECT_CALL(accounts_, Modify(_)).Times(0);  // a failed sign-out leaves the account as it is
  EXPECT_FALSE(modifyUserAndNotify(accounts_, activities_, false, next, {}).has_value());
}

}  // namespace
}  // namespace z7::handler
