// The "user" reply handler, the full synchronisation and the change notice, against the real
// stores in a temporary root, a mocked account platform and a fake cloud side.
#include "lib/handler/user_sync.h"

// Replies are written with designated initializers naming only the lists a case uses.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <filesystem>
#include <span>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/handler/log.h"
#include "test/support/inline_session_work.h"
#include "test/support/mock_accounts.h"
#include "lib/handler/user_change.h"
#include "lib/protocol/json_codec.h"
#include "lib/user/errors.h"
#include "test/support/account_root.h"
#include "lib/user/platform/user_platform.h"
#include "lib/utils/system_lock.h"
#include "test/support/fake_outbound.h"
#include "test/support/locking_child.h"
#include "test/support/log_capture.h"
#include "test/support/look_alike_names.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"
#include "test/support/user_reply.h"
#include "test/support/user_stores.h"

namespace z7::handler {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MockAccounts;
using ::testing::NiceMock;
using ::testing::Return;

// Keeps every activity as "event first-argument".
class RecordedActivities : public activity::ActivityStore {
 public:
  // Rows are kept in the order they arrive, so a test can check which change was recorded first. A
  // row without arguments becomes its event name followed by a blank, since the separator is added
  // in either case.
  base::Result<void> Insert(std::span<const db::ActivityCtx> rows) override {
    for (const auto& row : rows)
      events.push_back(row.Event + " " + (row.DisplayArgs.empty() ? "" : row.DisplayArgs[0]));
    return {};
  }
  // Reads and deletions have no effect: the tests look at `events` directly, and a deletion
  // reported as done leaves that list as it was.
  base::Result<std::vector<db::ActivityCtx>> List(size_t) override { return std::vector<db::ActivityCtx>{}; }
  base::Result<void> Delete(std::span<const std::uint64_t>) override { return {}; }
  std::vector<std::string> events;
};

// The baseline record of these tests. Two calls with the same arguments describe an unchanged
// user, so a case shows a password change by passing another salt or verifier, such as "0a0c" for
// "0a0b". Version 4 is the number that reappears in the expected request bodies for stored users,
// while users asked for by name go out with version 0.
protocol::UserInfo Info(std::string id, std::string name, std::string salt = "0a0b", std::string verifier = "0c0d") {
  return protocol::UserInfo{.ID = std::move(id),
                            .Username = std::move(name),
                            .DisplayName = "Display",
                            .HashType = "argon2",
                            .HashMeta = "m=1",
                            .SrpVerifier = std::move(verifier),
                            .SrpSalt = std::move(salt),
                            .UserStatus = "Active",
                            .Privilege = "general",
                            .Version = 4};
}

// One call of the sign-in callback: the name it was given and whether the sign-in was refused. The
// defaulted comparison below lets ElementsAre match whole calls, and so their order too.
struct Completion {
  std::string username;
  bool forbidden;
  bool operator==(const Completion&) const = default;
};

class UserSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log().SetSink(log_);
    ASSERT_OK(stores_.Open());
  }
  void Store(const protocol::UserInfo& info, bool pw_dirty = false, std::int64_t last_login = 0) {
    const user::UserCtx ctx = protocol::ToUserCtx(info);
    ASSERT_OK(stores_.verifier_db.Insert(std::span(&ctx, 1)));
    const db::RandomDbUserCtx row{info.ID,       info.Username, info.DisplayName, pw_dirty,
                                  info.HashType, info.HashMeta, last_login};
    ASSERT_OK(stores_.random_db.InsertUser(std::span(&row, 1)));
  }
  void Reply(protocol::UserInfos reply) { user_.Handle(protocol::Body::Of(protocol::Dump(reply))); }
  std::string ServiceLog() const { return log_->text(); }
  bool Logged(std::string_view text) const { return ServiceLog().find(text) != std::string::npos; }
  std::vector<std::string> StoredNames() {
    std::vector<std::string> names;
    const auto users = stores_.verifier_db.ListUsers();
    EXPECT_OK(users);
    if (users) {
      for (const auto& u : *users) names.push_back(u.Username);
    }
    return names;
  }

  // The PC's account files; the mocked platform never reads them, the real one does.
  testing::AccountRoot account_files_{{{"velmz7iaaccount", 990, "!", ""}}, {}};
  const z7::testing::TempRoot& root_ = account_files_.root();
  std::shared_ptr<z7::testing::LogCapture> log_ = std::make_shared<z7::testing::LogCapture>();
  z7::testing::UserStores stores_{root_};
  // The sections' lock files live in the data folder, as the agent's do.
  utils::SystemLock Section(const char* name) {
    root_.MakeDataFolder();
    return utils::newSystemLock(z7::testing::DataFolderOf(root_), name);
  }
  utils::SystemLock account_section_{Section("Z7IdentityAgentUserSync")};
  utils::SystemLock db_section_{Section("Z7IdentityAgentDBSync")};
  NiceMock<MockAccounts> accounts_;
  RecordedActivities recorded_;
  activity::PendingActivities pending_;
  activity::ActivityLog activities_{recorded_, pending_, "pc1"};
  z7::testing::FakeOutbound outbound_;
  utils::FlagWatcher flags_;
  base::Signal abort_;  // the service's stop
  std::vector<Completion> completed_;
  std::vector<std::string> refused_;  // the spellings whose waiting sign-ins were refused
  int memory_releases_ = 0;
  int replies_ = 0;  // the replies the broker was told of
  // The fixture's stores, sections and cloud link, with the accounts of `accounts`.
  UserSyncParts PartsFor(user::UserInterface& accounts) {
    return {accounts, stores_.verifier_db, stores_.random_db, account_section_, db_section_, abort_, activities_,
            outbound_, flags_,
            [this](const user::UserCtx& ctx, bool forbidden) {
              completed_.push_back({ctx.Username, forbidden});
            },
            [this](const std::string& name) { refused_.push_back(name); },
            // A sign-in waits for every user unless a test says otherwise.
            [](const std::string&) { return true; }, [this] { ++replies_; }, [this] { ++memory_releases_; }};
  }
  UserSyncParts parts_ = PartsFor(accounts_);
  z7::testing::InlineSessionWork lanes_;
  User user_{parts_, lanes_};
};

TEST_F(UserSyncTest, LocalAccountIsTakenOverByANewDirectoryUser) {
  accounts_.AddAccounts({"alice"});
  EXPECT_CALL(accounts_, Logout(_)).Times(0);  // no stored record: no password change to sign out for
  EXPECT_CALL(accounts_, Modify(protocol::ToUserCtx(Info("id-a", "alice"))));
  Reply({.Users = {Info("id-a", "alice")}, .IDType = "Username"});

  EXPECT_EQ(*stores_.verifier_db.GetByUserID("id-a"), protocol::ToUserCtx(Info("id-a", "alice")));
  const auto row = stores_.random_db.GetUser("id-a", "");
  ASSERT_OK(row);
  EXPECT_TRUE(row->PwDirty);
  EXPECT_EQ(row->FullName, "Display");
  EXPECT_THAT(completed_, ElementsAre(Completion{"alice", false}));
  EXPECT_THAT(recorded_.events, IsEmpty());
}

// A new salt, or a new verifier under the same salt: either is a changed password.
TEST_F(UserSyncTest, PasswordChangeSignsOutAndMarksTheRowKeepingItsLastSignIn) {
  Store(Info("id-a", "alice"), /*pw_dirty=*/false, /*last_login=*/1700000000);
  Store(Info("id-b", "bob"), /*pw_dirty=*/false, /*last_login=*/1700000000);
  accounts_.AddAccounts({"alice", "bob"});
  EXPECT_CALL(accounts_, Logout("alice"));
  EXPECT_CALL(accounts_, Logout("bob"));
  // Against the stored salt "0a0b" and verifier "0c0d", alice gets the new salt "0a0c" with the
  // old verifier, and bob the old salt with the new verifier "0c0e". Comparing only one of the two
  // fields would miss one of these users.
  Reply({.Users = {Info("id-a", "alice", "0a0c"), Info("id-b", "bob", "0a0b", "0c0e")}, .IDType = "ID"});

  for (const char* id : {"id-a", "id-b"}) {
    const auto row = stores_.random_db.GetUser(id, "");
    EXPECT_TRUE(row->PwDirty) << id;
    // The reply replaces the whole row and carries no last sign-in, so the handler has to read the
    // time from the earlier row and write it back; otherwise it would fall to zero.
    EXPECT_EQ(row->LastLogin, 1700000000) << id;
  }
  EXPECT_EQ(stores_.verifier_db.GetByUserID("id-a")->SrpSalt, "0a0c");
  EXPECT_EQ(stores_.verifier_db.GetByUserID("id-b")->SrpVerifier, "0c0e");
  EXPECT_THAT(recorded_.events, ElementsAre("user_signed_out alice", "user_signed_out bob"));
}

TEST_F(UserSyncTest, UnchangedPasswordKeepsThePasswordChangedFlagOfTheRow) {
  // No local account exists in this test, so only the rows change. Both values of the flag are
  // tried, since a handler that wrote a constant for unchanged passwords would pass one half and
  // fail the other.
  Store(Info("id-a", "alice"), /*pw_dirty=*/true);
  Reply({.Users = {Info("id-a", "alice")}, .IDType = "ID"});
  EXPECT_TRUE(stores_.random_db.GetUser("id-a", "")->PwDirty);
  Store(Info("id-b", "bob"), /*pw_dirty=*/false);
  Reply({.Users = {Info("id-b", "bob")}, .IDType = "ID"});
  EXPECT_FALSE(stores_.random_db.GetUser("id-b", "")->PwDirty);
}

TEST_F(UserSyncTest, ForbiddenUserIsRemovedSignedOutAndDisabled) {
  Store(Info("id-a", "alice"));
  Store(Info("id-b", "bob"));
  accounts_.AddAccounts({"alice"});
  EXPECT_CALL(accounts_, SetEnabled("alice", false));
  // The reply names the user by identifier only. The account name and the name for the waiting
  // sign-in therefore have to come from the stored record, read before it is deleted. Bob is not
  // mentioned in the reply and keeps his record.
  Reply({.Forbidden = {"id-a"}, .IDType = "ID"});

  EXPECT_THAT(StoredNames(), ElementsAre("bob"));
  EXPECT_FALSE(stores_.random_db.GetUser("id-a", "").has_value());
  EXPECT_THAT(recorded_.events, ElementsAre("user_signed_out alice", "user_disabled alice"));
  EXPECT_THAT(completed_, ElementsAre(Completion{"alice", true}));
}

// After the service's stop the sections are not entered, so a reply changes nothing.
TEST_F(UserSyncTest, AReplyAfterTheStopChangesNothing) {
  Store(Info("id-a", "alice"));
  accounts_.AddAccounts({"alice"});
  EXPECT_CALL(accounts_, SetEnabled(_, _)).Times(0);
  // The stop fires before the reply arrives, so the wait for the section is refused at once and
  // the forbidden user keeps record and account.
  abort_.Fire();
  Reply({.Forbidden = {"id-a"}, .IDType = "ID"});

  EXPECT_THAT(StoredNames(), ElementsAre("alice"));
  EXPECT_THAT(recorded_.events, IsEmpty());
}

TEST_F(UserSyncTest, AccountAlreadySignedOutAndDisabledRecordsNothing) {
  Store(Info("id-a", "alice"));
  accounts_.AddAccounts({"alice"});
  ON_CALL(accounts_, Logout("alice"))
      .WillByDefault(Return(base::Unexpected(base::Errorf("wrapped {}", user::ErrDupLogout()))));
  ON_CALL(accounts_, GetEnabled("alice")).WillByDefault(Return(false));
  EXPECT_CALL(accounts_, SetEnabled(_, _)).Times(0);
  Reply({.NotFound = {"alice"}, .IDType = "Username"});
  EXPECT_THAT(StoredNames(), IsEmpty());
  EXPECT_THAT(recorded_.events, IsEmpty());
  EXPECT_THAT(refused_, ElementsAre("alice"));
}

// Names and identifiers the store does not know change nothing; only a name completes a sign-in.
TEST_F(UserSyncTest, UnknownInvalidEntriesOnlyCompleteWaitingSignInsByName) {
  Store(Info("id-a", "alice"));
  Reply({.NotFound = {"carol"}, .IDType = "Username"});
  Reply({.NotFound = {"id-x"}, .Forbidden = {"id-y"}, .IDType = "ID"});
  Reply({.NotFound = {"alice"}, .IDType = "Email"});  // an id type of no meaning
  EXPECT_THAT(StoredNames(), ElementsAre("alice"));
  EXPECT_THAT(completed_, IsEmpty());
  EXPECT_THAT(refused_, ElementsAre("carol"));
}

// A directory that compares names by ASCII letter case does not know a spelling that only folds
// onto a stored user's name: its answer changes nothing for that user, and refuses only the
// sign-ins of that very spelling.
TEST_F(UserSyncTest, ARefusedNameActsOnlyOnTheUserStoredUnderExactlyThatName) {
  Store(Info("id-k", "kate"));
  Store(Info("id-s", "sam"));
  accounts_.AddAccounts({"kate", "sam"});
  EXPECT_CALL(accounts_, Logout(_)).Times(0);
  EXPECT_CALL(accounts_, SetEnabled(_, _)).Times(0);
  using z7::testing::kKelvinSignKate;
  using z7::testing::kLongSSam;
  Reply({.NotFound = {kKelvinSignKate, "KATE"}, .Forbidden = {kLongSSam}, .IDType = "Username"});
  EXPECT_THAT(StoredNames(), ElementsAre("kate", "sam"));
  EXPECT_OK(stores_.random_db.GetUser("id-k", ""));
  EXPECT_THAT(recorded_.events, IsEmpty());
  EXPECT_THAT(completed_, IsEmpty());
  EXPECT_THAT(refused_, ElementsAre(kLongSSam, "KATE", kKelvinSignKate));
}

TEST_F(UserSyncTest, RenamedUserIsSignedOutRenamedAndModifiedUnderTheNewName) {
  Store(Info("id-a", "alice"));
  accounts_.AddAccounts({"alice"});
  {
    ::testing::InSequence order;
    // The expectations made in this block must be met in this order. The session ends while the
    // account still has its old name, and the modification comes last because no account called
    // "alicia" exists before the rename. The activity carries the old name, and the sign-out that
    // belongs to a rename is not recorded separately.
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
  user_.Handle(protocol::Body::Of(R"({"users":"nope"})"));
  user_.Handle(protocol::Body::Of("not json"));
  EXPECT_THAT(StoredNames(), IsEmpty());
}

TEST_F(UserSyncTest, ThousandsOfUsersInOneReply) {
  protocol::UserInfos reply{.IDType = "Username"};
  for (int i = 0; i < 3000; ++i) reply.Users.push_back(Info("id-" + std::to_string(i), "user" + std::to_string(i)));
  Reply(reply);
  EXPECT_EQ(stores_.verifier_db.ListUsers()->size(), 3000u);
  EXPECT_EQ(completed_.size(), 3000u);
  EXPECT_EQ(completed_.front().username, "user2999");  // the last record first
}

TEST_F(UserSyncTest, EveryReplyTellsTheBrokerTheCloudIsThereEvenWhenNoSignInWaits) {
  parts_.signInWaitsFor = [](const std::string&) { return false; };
  Reply({.NotFound = {}, .Forbidden = {}, .Users = {Info("id-a", "alice")}, .IDType = "Username"});
  user_.Handle(protocol::Body::Of("not json"));
  EXPECT_EQ(replies_, 2);
  EXPECT_TRUE(completed_.empty()) << "nobody waited";
}

TEST_F(UserSyncTest, ALargeReplyLeavesTheStoresPageCachesEmptyAndItsMemoryGoesBack) {
  Reply({.NotFound = {}, .Forbidden = {}, .Users = {Info("id-a", "alice")}, .IDType = "ID"});
  EXPECT_EQ(memory_releases_, 0) << "a small reply leaves the memory to the allocator";

  const protocol::UserInfos large = z7::testing::DirectoryReply(3000);
  ASSERT_GE(protocol::Dump(large).size(), websocket::kLargeFrameBytes);
  Reply(large);
  // Filled by 3,000 rows, the caches would hold well over a megabyte each.
  EXPECT_LT(stores_.verifier_db.base().CacheBytes(), 64 * 1024);
  EXPECT_LT(stores_.random_db.base().CacheBytes(), 64 * 1024);
  EXPECT_EQ(stores_.verifier_db.ListUsers()->size(), 3001u);
  EXPECT_EQ(memory_releases_, 1);
}

TEST_F(UserSyncTest, RemoteSyncDropsUsersWithoutAccountAndAsksByIdAndByName) {
  Store(Info("id-a", "alice"));
  Store(Info("id-c", "carol"));
  accounts_.local.push_back({.name = "root", .id = "0", .managed = false});
  accounts_.local.push_back({.name = "daemon", .id = "1", .managed = false});
  accounts_.AddAccounts({"Alice", "bob", "GUEST", "velmz7iaaccount"});
  AgentSyncService sync(parts_);
  ASSERT_OK(sync.SyncUser(false));
  EXPECT_THAT(StoredNames(), ElementsAre("alice"));
  EXPECT_FALSE(stores_.random_db.GetUser("id-c", "").has_value());
  auto by_id = outbound_.Next();
  ASSERT_OK(by_id);
  EXPECT_EQ(by_id->body, R"({"users":[{"id":"id-a","version":4}],"idType":"ID"})");
  auto by_name = outbound_.Next();
  ASSERT_OK(by_name);
  EXPECT_EQ(by_name->body, R"({"users":[{"id":"bob","version":0}],"idType":"Username"})") << "never root or daemon";
}

TEST_F(UserSyncTest, LocalSyncTurnsRemoteOnlyForNewNamesWhileConnected) {
  Store(Info("id-a", "alice"));
  accounts_.AddAccounts({"alice"});
  AgentSyncService sync(parts_);

  EXPECT_CALL(accounts_, Modify(_)).Times(1);  // offline: applied locally, names not remembered
  ASSERT_OK(sync.SyncUser(true));
  EXPECT_FALSE(outbound_.Next(std::chrono::milliseconds(0)).has_value());

  flags_.set(true, {utils::kConnected});
  ASSERT_OK(sync.SyncUser(true));  // every name is new to the first one
  EXPECT_OK(outbound_.Next());

  EXPECT_CALL(accounts_, Modify(_)).Times(1);
  ASSERT_OK(sync.SyncUser(true));
  EXPECT_FALSE(outbound_.Next(std::chrono::milliseconds(0)).has_value());
}

TEST_F(UserSyncTest, ChangeNoticeAsksByStoredIdentityOrByExistingName) {
  Store(Info("id-a", "alice"));
  accounts_.AddAccounts({"bob"});
  UserChange change(parts_, lanes_);
  change.Handle(protocol::Body::Of(R"({"id":"id-a","username":"renamed","event":"update","meta":"","version":9})"));
  change.Handle(protocol::Body::Of(R"({"id":"id-x","username":"nobody","event":"update","meta":"","version":1})"));
  change.Handle(protocol::Body::Of(R"({"id":"id-y","username":"GUEST","event":"update","meta":"","version":1})"));
  change.Handle(protocol::Body::Of(R"({"id":"id-b","username":"bob","event":"update","meta":"","version":1})"));
  EXPECT_EQ(outbound_.Next()->body, R"({"users":[{"id":"id-a","version":4}],"idType":"ID"})");
  EXPECT_EQ(outbound_.Next()->body, R"({"users":[{"id":"bob","version":0}],"idType":"Username"})");
  EXPECT_FALSE(outbound_.Next(std::chrono::milliseconds(0)).has_value());
}

TEST_F(UserSyncTest, SignOutForPasswordStatusAndLoweredPrivilegeOnly) {
  // `found` tells whether a stored record exists to compare the password with. `current` is the
  // privilege the platform reports for the account, `next` the one in the directory record;
  // lowering it ends the session, raising it does not.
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
      {"verifier alone changed", true, "0a0b", "Active", "general", "general", true},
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
    // The table has no column for the verifier, so the row is recognised by its description.
    // Changing that text in the table without changing it here would turn the case into an
    // unchanged password and fail it.
    protocol::UserInfo next = Info("id-a", "alice", c.salt, c.what == "verifier alone changed" ? "0c0e" : "0c0d");
    next.UserStatus = c.status;
    next.Privilege = c.next;
    ON_CALL(accounts_, GetPrivilege("alice")).WillByDefault(Return(c.current));
    EXPECT_EQ(isNeedLogout(accounts_, "alice", c.found, stored, next), c.sign_out);
  }
}

TEST_F(UserSyncTest, ModifyRecordsEnabledStateAndPrivilegeChanges) {
  protocol::UserInfo next = Info("id-a", "alice");
  next.Privilege = "administrator";
  ON_CALL(accounts_, GetEnabled("alice")).WillByDefault(Return(false));
  ASSERT_OK(modifyUserAndNotify(accounts_, activities_, "alice", false, next, {}));
  EXPECT_THAT(recorded_.events, ElementsAre("user_enabled alice", "user_privilege_changed alice"));

  ON_CALL(accounts_, Logout("alice")).WillByDefault(Return(base::Unexpected(base::Error("no session bus"))));
  next.UserStatus = "Disabled";
  EXPECT_CALL(accounts_, Modify(_)).Times(0);  // a failed sign-out leaves the account as it is
  EXPECT_FALSE(modifyUserAndNotify(accounts_, activities_, "alice", false, next, {}).has_value());
}

// The reply's changes run on the accounts lane; a sign-in waiting for one of its users is
// completed before them, unless they decide it (a rename, an account to enable), or it is not
// waiting at all.
TEST_F(UserSyncTest, AWaitingSignInIsCompletedBeforeTheChangesUnlessTheyDecideIt) {
  accounts_.AddAccounts({"alice", "bob", "carol", "dave", "erin", "gus"});
  Store(Info("id-a", "alice"));
  Store(Info("id-b", "bob"));
  protocol::UserInfo carol = Info("id-c", "carol");
  carol.UserStatus = "Disabled";
  Store(carol);
  carol.UserStatus = "Active";
  protocol::UserInfo erin = Info("id-e", "erin");
  erin.UserStatus = "Disabled";
  Store(Info("id-g", "gus"));
  protocol::UserInfo gus = Info("id-g", "gus");
  gus.UserStatus = "Disabled";
  parts_.signInWaitsFor = [](const std::string& name) { return name != "frank"; };
  lanes_.hold = true;
  Reply({.Users = {Info("id-a", "alice"), Info("id-b", "bobby"), carol, Info("id-d", "dave"), erin,
                   Info("id-f", "frank"), gus},
         .IDType = "Username"});
  EXPECT_THAT(completed_, ElementsAre(Completion{"alice", false}, Completion{"gus", false}))
      << "alice's account stays as it is and gus is refused whatever happens; bob is renamed, carol's account "
         "is to be enabled, dave and erin are not stored yet, nobody waits for frank";
  EXPECT_THAT(lanes_.lanes, ElementsAre(websocket::Lane::kAccounts));
  EXPECT_THAT(StoredNames(), ElementsAre("alice", "bob", "carol", "gus")) << "nothing is changed on the router";

  lanes_.RunHeld();
  EXPECT_THAT(completed_,
              ElementsAre(Completion{"alice", false}, Completion{"gus", false}, Completion{"erin", false},
                          Completion{"dave", false}, Completion{"carol", false}, Completion{"bobby", false}))
      << "after the changes the other awaited records complete their sign-ins (the last first, as before); the "
         "two completed first are not completed again, and frank, for whom nobody waited, not at all";
  EXPECT_THAT(StoredNames(),
              ::testing::UnorderedElementsAre("alice", "bobby", "carol", "dave", "erin", "frank", "gus"));
}

// Another process holds the account section: a reply waits for it, and the sign-ins waiting for
// the reply complete only once its accounts are done; held past the section's time-out, the
// reply and a local synchronisation are given up without a change.
TEST_F(UserSyncTest, RepliesAndSynchronisationsWaitForTheAccountSectionOrGiveUp) {
  const std::string section = root_.DataPath("Z7IdentityAgentUserSync");
  accounts_.AddAccounts({"alice"});
  EXPECT_CALL(accounts_, Modify(_)).WillOnce([this](const user::UserCtx&) {
    EXPECT_THAT(completed_, IsEmpty()) << "a sign-in completed before its account was brought in line";
    return base::Result<void>{};
  });
  {
    z7::testing::LockingChild other(section);
    std::thread reply([&] { Reply({.Users = {Info("id-a", "alice")}, .IDType = "Username"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_THAT(StoredNames(), IsEmpty()) << "the reply went on while another process held the section";
    other.Release();
    reply.join();
  }
  EXPECT_THAT(StoredNames(), ElementsAre("alice"));
  EXPECT_THAT(completed_, ElementsAre(Completion{"alice", false}));
  ::testing::Mock::VerifyAndClearExpectations(&accounts_);

  z7::testing::LockingChild other(section);
  EXPECT_CALL(accounts_, Modify(_)).Times(0);
  AgentSyncService sync(parts_);
  std::thread local_sync([&] { EXPECT_OK(sync.SyncUser(true)); });
  Reply({.Users = {Info("id-b", "bob")}, .IDType = "Username"});
  local_sync.join();
  EXPECT_THAT(StoredNames(), ElementsAre("alice"));
  EXPECT_EQ(completed_.size(), 1u);
  EXPECT_TRUE(Logged("lock user.SyncCritical"));
}

// The reply handler and the synchronisation on the account files of a test root, changed by the
// real shadow-utils: what a mocked platform cannot show.
class UserSyncOnAccountFilesTest : public UserSyncTest {
 protected:
  // Accounts from uid 1001 on, in this order; `admins` in group sudo, all in users.
  void Accounts(const std::vector<testing::TestAccount>& accounts, const std::vector<std::string>& admins = {}) {
    std::string passwd = "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n" +
                         std::string(z7::testing::kServiceAccountPasswdLine);
    std::string shadow = "root:*:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\nvelmz7iaaccount:!:19000::::::\n";
    std::vector<std::string> names;
    for (const auto& account : accounts) {
      passwd += fmt::format("{}:x:{}:{}:{}:/home/{}:/bin/sh\n", account.name, account.uid, account.uid, account.gecos,
                            account.name);
      shadow += fmt::format("{}:{}:19000:0:99999:7:::\n", account.name, account.password);
      names.push_back(account.name);
    }
    root_.Write("etc/passwd", passwd);
    root_.Write("etc/shadow", shadow);
    root_.Write("etc/group", fmt::format("root:x:0:\nsudo:x:27:{}\nusers:x:100:{}\n", fmt::join(admins, ","),
                                         fmt::join(names, ",")));
    root_.Write("etc/gshadow",
                fmt::format("root:*::\nsudo:*::{}\nusers:*::{}\n", fmt::join(admins, ","), fmt::join(names, ",")));
  }
  void StoreAs(std::string id, std::string name) { Store(Info(std::move(id), std::move(name))); }
  protocol::UserInfo Record(std::string id, std::string name, std::string status = "Active") {
    protocol::UserInfo info = Info(std::move(id), std::move(name));
    info.UserStatus = std::move(status);
    return info;
  }
  // Field `field` of the line of `name` in an account file; empty when there is no such line.
  std::string Field(std::string_view file, std::string_view name, size_t field) {
    const std::string line = account_files_.Line(file, name);
    if (line.empty()) return "";
    std::vector<std::string> fields;
    size_t at = 0;
    for (size_t colon; (colon = line.find(':', at)) != std::string::npos; at = colon + 1)
      fields.push_back(line.substr(at, colon - at));
    fields.push_back(line.substr(at));
    return field < fields.size() ? fields[field] : "";
  }
  std::string Uid(std::string_view name) { return Field("etc/passwd", name, 2); }
  bool Disabled(std::string_view name) {
    return Field("etc/shadow", name, 1).starts_with("!") && Field("etc/shadow", name, 7) == "1";
  }
  size_t Count(std::string_view text) {
    const std::string all = ServiceLog();
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }

  user::platform::UserPlatform platform_{account_files_.system()};
  UserSyncParts real_parts_ = PartsFor(platform_);
  User real_user_{real_parts_, lanes_};
  void RealReply(protocol::UserInfos reply) { real_user_.Handle(protocol::Body::Of(protocol::Dump(reply))); }
};

// The directory spells the user "Alice", the PC "alice": the record reaches the account; a
// change of case alone in the directory renames it.
TEST_F(UserSyncOnAccountFilesTest, NamesMatchWithoutRegardToCase) {
  Accounts({{"alice", 1001, "$6$a$a", "Alice"}}, {"alice"});
  RealReply({.Users = {Record("id-a", "Alice", "Disabled")}, .IDType = "Username"});
  EXPECT_TRUE(Disabled("alice"));
  EXPECT_EQ(account_files_.Line("etc/group", "sudo"), "sudo:x:27:") << "lowered to general";
  EXPECT_THAT(StoredNames(), ElementsAre("Alice"));

  // Found by identifier, the user differs from the stored "Alice" in case alone, and that is
  // enough for a rename. The uid stays 1001, which shows that the account was renamed and not
  // created again, and the activity names the old directory spelling, not the PC's "alice".
  RealReply({.Users = {Record("id-a", "ALICE")}, .IDType = "ID"});
  EXPECT_EQ(Uid("ALICE"), "1001");
  EXPECT_EQ(Uid("alice"), "");
  EXPECT_FALSE(Disabled("ALICE"));
  EXPECT_THAT(recorded_.events, ::testing::Contains("user_renamed Alice"));
}

// Each privilege reads back from the account as the directory sent it, so that applying the
// same record again records nothing: "sudo" too, which read back as "general" before.
TEST_F(UserSyncOnAccountFilesTest, APrivilegeAppliedReadsBackAndASecondSynchronisationRecordsNothing) {
  if (!std::filesystem::exists("/usr/sbin/visudo")) GTEST_SKIP() << "sudo's visudo is not installed";
  Accounts({{"bob", 1001, "$6$b$b", "Bob"}});
  StoreAs("id-b", "bob");
  // A raise keeps the session; each lowering pair signs the user out.
  const std::pair<const char*, bool> steps[] = {{"administrator", false}, {"sudo", true}, {"general", true}};
  for (const auto& [privilege, lowered] : steps) {
    SCOPED_TRACE(privilege);
    protocol::UserInfo record = Record("id-b", "bob");
    record.Privilege = privilege;
    recorded_.events.clear();
    RealReply({.Users = {record}, .IDType = "ID"});
    if (lowered) {
      EXPECT_THAT(recorded_.events, ElementsAre("user_signed_out bob", "user_privilege_changed bob"));
    } else {
      EXPECT_THAT(recorded_.events, ElementsAre("user_privilege_changed bob"));
    }
    EXPECT_EQ(platform_.GetPrivilege("bob").value(), privilege);
    recorded_.events.clear();
    RealReply({.Users = {record}, .IDType = "ID"});
    EXPECT_THAT(recorded_.events, IsEmpty()) << "the same record changed the privilege again";
  }
}

// Two accounts that differ only in case: neither belongs to the directory user, and the
// conflict is logged once, naming both.
TEST_F(UserSyncOnAccountFilesTest, AccountsThatDifferOnlyInCaseAreNotManaged) {
  Accounts({{"alice", 1001, "$6$a$a", "one"}, {"Alice", 1002, "$6$b$b", "another"}}, {"alice", "Alice"});
  StoreAs("id-x", "ALICE");
  const std::string before = account_files_.Snapshot();
  RealReply(
      {.Users = {Record("id-a", "alice", "Disabled"), Record("id-x", "ALICE", "Disabled")}, .IDType = "Username"});
  // Dropping a user looks up the account as well, so the ambiguous name must be refused on this
  // path too. The first reply holds two records with the same conflict and logs it once, this one
  // logs it again, which makes the two lines counted below.
  RealReply({.Forbidden = {"id-x"}, .IDType = "ID"});
  EXPECT_EQ(account_files_.Snapshot(), before);
  EXPECT_EQ(
      Count("level=error msg=\"Directory user name refused: 'Alice' and 'alice' (local accounts differ only in case"),
      2u)
      << "once for each reply\n"
      << ServiceLog();
}

// useradd leaves a bare '!': the directory disables such an account by its expiry and enables it
// again.
TEST_F(UserSyncOnAccountFilesTest, AnAccountWithoutLocalPasswordIsDisabledAndEnabled) {
  Accounts({{"kim", 1001, "!", "Kim"}});
  RealReply({.Users = {Record("id-k", "kim", "Disabled")}, .IDType = "Username"});
  EXPECT_TRUE(Disabled("kim"));
  EXPECT_THAT(recorded_.events, ::testing::Contains("user_disabled kim"));
  RealReply({.Users = {Record("id-k", "kim")}, .IDType = "ID"});
  // Only the expiry is checked, because the bare "!" was there before the directory disabled the
  // account and says nothing about its state.
  EXPECT_EQ(Field("etc/shadow", "kim", 7), "") << "expiry cleared";
  EXPECT_THAT(recorded_.events, ::testing::Contains("user_enabled kim"));
}

// A full name the account files cannot hold is reported; the disable still takes.
TEST_F(UserSyncOnAccountFilesTest, AnUnwritableDisplayNameNeverKeepsAUserEnabled) {
  Accounts({{"bob", 1001, "$6$b$b", "Bob"}}, {"bob"});
  protocol::UserInfo record = Record("id-b", "bob", "Disabled");
  // A colon separates fields in the passwd file, so this name cannot be written there. The old
  // full name stays, while the disable and the removal from sudo must not depend on that step
  // succeeding.
  record.DisplayName = "Bob:0:0";
  RealReply({.Users = {record}, .IDType = "Username"});
  EXPECT_TRUE(Disabled("bob"));
  EXPECT_EQ(account_files_.Line("etc/group", "sudo"), "sudo:x:27:");
  EXPECT_EQ(Field("etc/passwd", "bob", 4), "Bob");
  EXPECT_TRUE(Logged("invalid full name 'Bob:0:0'"));
}

// Renames in one reply that depend on each other, and a swap of two names: each directory user
// ends on the account (uid) it had.
TEST_F(UserSyncOnAccountFilesTest, RenamesInOneReplyKeepEachUserOnItsOwnAccount) {
  Accounts({{"rob", 1001}, {"bob", 1002}, {"ann", 1003}, {"ben", 1004}});
  StoreAs("u-rob", "rob");
  StoreAs("u-bob", "bob");
  StoreAs("u-ann", "ann");
  StoreAs("u-ben", "ben");
  // "rob" can become "bob" only after "bob" has become "robert", yet the reply lists them the
  // other way round. "ann" and "ben" exchange names, so neither can go first without a name in
  // between. Ownership therefore has to be settled for the whole reply before the first rename.
  RealReply(
      {.Users = {Record("u-rob", "bob"), Record("u-bob", "robert"), Record("u-ann", "ben"), Record("u-ben", "ann")},
       .IDType = "ID"});
  EXPECT_EQ(Uid("bob"), "1001");
  EXPECT_EQ(Uid("robert"), "1002");
  EXPECT_EQ(Uid("ben"), "1003");
  EXPECT_EQ(Uid("ann"), "1004");
  EXPECT_EQ(Field("etc/passwd", "robert", 5), "/home/bob") << "bob's files stay bob's";
}

// A directory user named like root or a system account takes over nothing, is neither stored nor
// signed in, and no rename moves root or a system account aside.
TEST_F(UserSyncOnAccountFilesTest, SystemAccountsAreNeverDirectoryAccounts) {
  Accounts({{"zed", 1001, "$6$z$z", "Zed"}});
  StoreAs("u-zed", "zed");
  const std::string before = account_files_.Snapshot();
  RealReply({.Users = {Record("u-zed", "root", "Disabled"), Record("u-r", "Root", "Disabled"),
                       Record("u-d", "daemon", "Disabled")},
             .IDType = "ID"});
  EXPECT_EQ(account_files_.Snapshot(), before);
  EXPECT_THAT(StoredNames(), ElementsAre("zed"));
  EXPECT_THAT(completed_, ElementsAre(Completion{"daemon", true}, Completion{"Root", true}, Completion{"root", true}));
  EXPECT_EQ(
      Count("level=error msg=\"Directory user name refused: 'root' (a system account is never a directory account)"),
      1u)
      << ServiceLog();
  EXPECT_TRUE(Logged("'daemon' (a system account"));

  AgentSyncService sync(real_parts_);
  ASSERT_OK(sync.SyncUser(false));
  outbound_.Next();  // the stored users by identifier
  auto by_name = outbound_.Next(std::chrono::milliseconds(0));
  EXPECT_FALSE(by_name.has_value()) << "asked for " << by_name->body;
}

}  // namespace
}  // namespace z7::handler
