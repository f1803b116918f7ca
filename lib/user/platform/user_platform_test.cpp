// The account platform against account files of a temporary system root, changed by the real
// shadow-utils.
#include "lib/user/platform/user_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "lib/user/errors.h"
#include "lib/user/platform/account_map.h"
#include "test/support/account_root.h"

namespace z7::user::platform {
namespace {

using testing::AccountRoot;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Four strings in a row are easy to swap: name, full name, status, privilege. The other fields of
// the context keep their defaults.
UserCtx MakeUser(std::string name, std::string display_name, std::string status, std::string privilege) {
  UserCtx user;
  user.Username = std::move(name);
  user.DisplayName = std::move(display_name);
  user.UserStatus = std::move(status);
  user.Privilege = std::move(privilege);
  return user;
}

// Gives each test its own system root and a platform over it. The platform reads the account files
// anew on each call, so a test may rewrite them at any time; only the two group names are fixed
// when the platform is constructed.
class UserPlatformTest : public ::testing::Test {
 protected:
  // Another PC's accounts, whose root the process's becomes: the platform still works on the
  // root it was given.
  static AccountRoot Elsewhere() { return AccountRoot({{"bob", 1000, "!", "Elsewhere"}}, {{"wheel", 10, {"bob"}}}); }

  // Accounts are name, uid, shadow password field and full name; groups are name, gid and members.
  // The set is chosen for its edges: "alice-1" occupies the first alternative of "alice", carol
  // has a lock mark in front of a hash, and nobody's uid lies above the managed range.
  AccountRoot accounts_{{{"bob", 1000, "$6$b$b", "Bob Builder"},
                         {"alice", 1001, "$6$a$a", "Alice"},
                         {"alice-1", 1002, "$6$c$c", ""},
                         {"carol", 1003, "!$6$d$d", "Carol"},
                         {"nobody", 65534, "*", "nobody"}},
                        {{"sudo", 27, {"carol"}}, {"users", 100, {"bob", "alice"}}}};
  // Has to stay below accounts_: members are initialised in the order of declaration, and the
  // constructor already reads etc/group from that root.
  UserPlatform platform_{accounts_.system()};
};

TEST_F(UserPlatformTest, ReadsAccountsFromTheRoot) {
  // Made after platform_, whose group names are resolved by then, so it guards the later reads: in
  // this other root bob has the full name "Elsewhere" and belongs to wheel, which would show up
  // below as a wrong name and privilege.
  const AccountRoot elsewhere = Elsewhere();
  EXPECT_EQ(platform_.admins_group(), "sudo");
  EXPECT_EQ(platform_.users_group(), "users");
  // List keeps uid 0 and the uids within the range, in file order. That leaves out daemon (1) and
  // nobody (65534), while root stays in.
  EXPECT_THAT(platform_.List().value(), ElementsAre("root", "bob", "alice", "alice-1", "carol"));
  EXPECT_TRUE(platform_.IsExists("bob").value());
  EXPECT_FALSE(platform_.IsExists("mallory").value());
  EXPECT_FALSE(platform_.IsExists("Bob").value());  // account names are case-sensitive on Linux
  EXPECT_TRUE(platform_.GetEnabled("bob").value());
  // The field "!$6$d$d" has a hash behind its mark, which makes it a locked password. Without the
  // hash the same mark would lock nothing.
  EXPECT_FALSE(platform_.GetEnabled("carol").value());
  EXPECT_EQ(platform_.GetDisplayName("bob").value(), "Bob Builder");
  EXPECT_EQ(platform_.GetPrivilege("carol").value(), "sudo") << "an administrator without the agent's sudo rule";
  // Membership of users does not count towards a privilege; with no administrator group the answer
  // is "general" before the sudo rules are even read.
  EXPECT_EQ(platform_.GetPrivilege("bob").value(), "general");
  EXPECT_TRUE(platform_.IsUserInAdminGroup("carol").value());
  EXPECT_FALSE(platform_.IsUserInAdminGroup("bob").value());

  // The passwd entry is looked up before the shadow entry, so an unknown name is reported as a
  // missing user, not as a missing shadow entry.
  auto unknown = platform_.GetEnabled("mallory");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("'mallory' not found"));
}

TEST_F(UserPlatformTest, BrokenAccountFilesFailWithTheirName) {
  // The second line has a uid that is no number. The listing has to fail as a whole: skipping the
  // line would make bob look like an account that does not exist.
  accounts_.root().Write("etc/passwd", "root:x:0:0:root:/root:/bin/bash\nbob:x:notanumber:1000::/:/bin/sh\n");
  auto listed = platform_.List();
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().message(), HasSubstr("malformed line 2 of " + accounts_.root().Path("etc/passwd")));

  std::filesystem::remove(accounts_.root().Path("etc/shadow"));
  // Repairs passwd again, because GetEnabled looks there first; only then can the error come from
  // the shadow file that was removed.
  accounts_.root().Write("etc/passwd", "bob:x:1000:1000::/:/bin/sh\n");
  auto enabled = platform_.GetEnabled("bob");
  ASSERT_FALSE(enabled);
  EXPECT_THAT(enabled.error().message(), HasSubstr("etc/shadow"));
}

TEST_F(UserPlatformTest, ModifyWritesFullNameGroupsAndLock) {
  const AccountRoot elsewhere = Elsewhere();
  // Changes all three things Modify handles: the lock, the group and the full name, which is
  // emptied. An empty full name is a valid value, not a request to leave the old one.
  UserCtx user = MakeUser("bob", "", "Disabled", "administrator");
  auto modified = platform_.Modify(user);
  ASSERT_TRUE(modified) << modified.error().message();
  EXPECT_EQ(accounts_.Line("etc/passwd", "bob"), "bob:x:1000:1000::/home/bob:/bin/sh");
  EXPECT_EQ(accounts_.Line("etc/shadow", "bob"), "bob:!$6$b$b:19000:0:99999:7::1:");  // locked and expired
  // Raising takes bob out of users first and then appends him to sudo, so he comes after carol,
  // whose membership has to survive.
  EXPECT_EQ(accounts_.Line("etc/group", "sudo"), "sudo:x:27:carol,bob");
  EXPECT_EQ(accounts_.Line("etc/group", "users"), "users:x:100:alice");
  // The shadow-utils keep gshadow in step with group; a change that wrote only one of them would
  // leave the two files contradicting each other.
  EXPECT_EQ(accounts_.Line("etc/gshadow", "sudo"), "sudo:*::carol,bob");
  EXPECT_EQ(platform_.GetPrivilege("bob").value(), "administrator");
  EXPECT_FALSE(platform_.GetEnabled("bob").value());

  // "local_admin" is neither "administrator" nor "sudo", so SetPrivilege takes the lowering path:
  // the sudo rule goes, then the administrator groups, and bob joins users again.
  user = MakeUser("bob", "Robert", "Active", "local_admin");
  ASSERT_TRUE(platform_.Modify(user));
  EXPECT_EQ(platform_.GetDisplayName("bob").value(), "Robert");
  // One usermod call takes the single mark away and clears the expiry. The hash is the one from
  // before the lock, so the old password works again.
  EXPECT_EQ(accounts_.Line("etc/shadow", "bob"), "bob:$6$b$b:19000:0:99999:7:::");
  EXPECT_EQ(accounts_.Line("etc/group", "sudo"), "sudo:x:27:carol");
  EXPECT_EQ(accounts_.Line("etc/group", "users"), "users:x:100:alice,bob");
}

TEST_F(UserPlatformTest, RepeatedChangesSucceedAndChangeNothingMore) {
  // The order matters: alice is first raised from users, then lowered, and the last value lands on
  // the same path as the one before it, so its first call has nothing left to do either.
  for (const char* privilege : {"administrator", "local_admin", "general"}) {
    ASSERT_TRUE(platform_.SetPrivilege("alice", privilege));
    const std::string after_first = accounts_.Snapshot();
    ASSERT_TRUE(platform_.SetPrivilege("alice", privilege)) << privilege;
    EXPECT_EQ(accounts_.Snapshot(), after_first) << privilege;
  }
  // Bob is neither locked nor expired, so no option is collected and usermod is not run.
  ASSERT_TRUE(platform_.SetEnabled("bob", true));
  // Carol is locked but not expired, so this call still sets the expiry. The next one clears both,
  // and the repeated one after it finds nothing to do.
  ASSERT_TRUE(platform_.SetEnabled("carol", false));
  ASSERT_TRUE(platform_.SetEnabled("carol", true));
  ASSERT_TRUE(platform_.SetEnabled("carol", true));
  EXPECT_EQ(accounts_.Line("etc/shadow", "carol"), "carol:$6$d$d:19000:0:99999:7:::");
}

TEST_F(UserPlatformTest, BadInputFailsClearlyAndLeavesTheFiles) {
  // Taken before the first case and compared after the last, so a partial write by any of them is
  // noticed.
  const std::string before = accounts_.Snapshot();
  struct Case {
    // Held as a function so that the change runs inside the loop, after the snapshot, and not
    // while the table is being built.
    std::function<base::Result<void>()> change;
    std::string expected;
  };
  // The new name is checked before the old account is looked up, so "mallory" needs a valid target
  // to reach the not-found error. SetEnabled has no name check of its own in front: "-bob" fails
  // because passwd has no such account, before a tool could read it as an option.
  const std::vector<Case> cases{
      {[&] { return platform_.Rename("bob", "new name"); }, "invalid account name 'new name'"},
      {[&] { return platform_.Rename("bob", "a:b"); }, "invalid account name 'a:b'"},
      {[&] { return platform_.Rename("bob", "line\nbreak"); }, "invalid account name"},
      {[&] { return platform_.Rename("bob", "-o"); }, "starts with '-'"},
      {[&] { return platform_.Rename("bob", "jos\xC3\xA9"); }, "only ASCII letters"},
      {[&] { return platform_.Rename("mallory", "mal"); }, "user 'mallory' not found"},
      {[&] { return platform_.SetDisplayName("bob", "Bob:0:0"); }, "invalid full name 'Bob:0:0'"},
      {[&] { return platform_.SetDisplayName("bob", "Bob\nroot::0:0::/:/bin/sh"); }, "control character"},
      {[&] { return platform_.SetEnabled("-bob", false); }, "'-bob' not found"},
      {[&] { return platform_.AdjustServiceGroup("bob", "toggle"); }, "unknown action toggle"},
  };
  for (const auto& c : cases) {
    auto result = c.change();
    ASSERT_FALSE(result) << c.expected;
    EXPECT_THAT(result.error().message(), HasSubstr(c.expected));
  }
  EXPECT_EQ(accounts_.Snapshot(), before);
}

TEST_F(UserPlatformTest, MissingGroupAndMissingToolsFailWithoutChange) {
  // Carol stays in sudo, so only the users group is missing.
  accounts_.root().Write("etc/group", "root:x:0:\nsudo:x:27:carol\n");
  const std::string before = accounts_.Snapshot();
  // A second platform is needed because the groups are resolved in the constructor. There the
  // missing group is only logged and the name "users" is kept; the error appears when the group is
  // used.
  UserPlatform without_users(accounts_.system());
  // Bob has no sudo rule and is in no administrator group, so the lowering steps before the
  // failing one have nothing to change. That is why the snapshot can still match.
  auto changed = without_users.SetPrivilege("bob", "general");
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().message(), HasSubstr("group 'users' does not exist"));

  UserPlatform no_tools(accounts_.system(), {.tool_dir = accounts_.root().Path("no-such-dir")});
  // The name checks and the lookups only read files and pass; the failure comes from starting
  // usermod in a directory that does not exist.
  auto renamed = no_tools.Rename("bob", "robert");
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().message(), HasSubstr("usermod"));
  // The system error has to stay recognisable behind the added text, so that callers can match on
  // the code and not on the wording.
  EXPECT_TRUE(renamed.error().Is(std::errc::no_such_file_or_directory));
  EXPECT_EQ(accounts_.Snapshot(), before);
}

TEST_F(UserPlatformTest, ToolFailureCarriesExitStatusAndStandardError) {
  // Exit status 10 is chosen to differ from 9, the one status Rename translates into the name
  // being taken. Any other has to come through with the tool's own words.
  accounts_.root().Write("tools/usermod", "#!/bin/sh\necho \"usermod: cannot lock /etc/passwd\" >&2\nexit 10\n");
  // The platform starts the tool as a program, so the script needs the execute permission.
  std::filesystem::permissions(accounts_.root().Path("tools/usermod"), std::filesystem::perms::owner_all);
  UserPlatform platform(accounts_.system(), {.tool_dir = accounts_.root().Path("tools")});
  auto renamed = platform.Rename("bob", "robert");
  ASSERT_FALSE(renamed);
  // The command line in the message also shows the order Usermod keeps: options first, then "--",
  // then the account name, so that a name can never be read as an option.
  EXPECT_THAT(renamed.error().message(),
              HasSubstr("--login robert -- bob failed: exit status 10: usermod: cannot lock /etc/passwd"));
}

// useradd leaves a bare '!': such an account has no local password and signs in through the
// agent. It reads enabled until disabled, disabling expires it, and enabling takes back only
// what disabling set, never leaving a field that lets anyone in without a password.
TEST_F(UserPlatformTest, AnAccountWithoutLocalPasswordIsEnabledUntilItExpires) {
  // None of these four fields holds a hash behind its marks, so HasLocalPassword is false for each
  // and the marks do not count as a lock.
  for (const char* field : {"!", "!!", "*", "!*"}) {
    SCOPED_TRACE(field);
    // Written anew in each round, so that the marks and the expiry of the round before do not
    // carry over.
    accounts_.root().Write("etc/shadow",
                           std::string("root:*:19000:0:99999:7:::\nbob:") + field + ":19000:0:99999:7:::\n");
    EXPECT_TRUE(platform_.GetEnabled("bob").value());

    // The account reads enabled and is not expired, so usermod runs with both the lock and the
    // expiry. The expiry is what makes it read disabled afterwards.
    ASSERT_TRUE(platform_.SetEnabled("bob", false));
    const std::string disabled = accounts_.Line("etc/shadow", "bob");
    // This holds for "*" too, which gets a mark in front although it had none.
    EXPECT_TRUE(disabled.starts_with("bob:!")) << disabled;
    EXPECT_TRUE(disabled.ends_with(":1:")) << disabled;
    EXPECT_FALSE(platform_.GetEnabled("bob").value());

    // With no hash the number of marks to remove counts as zero, so only the expiry is cleared and
    // the marks stay.
    auto enabled = platform_.SetEnabled("bob", true);
    ASSERT_TRUE(enabled) << enabled.error().message();
    EXPECT_TRUE(platform_.GetEnabled("bob").value());
    EXPECT_TRUE(accounts_.Line("etc/shadow", "bob").ends_with(":::")) << "no expiry";
    // An empty password field would mean that no password is needed, which is why "!" must not be
    // unlocked down to nothing.
    EXPECT_FALSE(accounts_.Line("etc/shadow", "bob").starts_with("bob::")) << "never an empty password";
  }
}

// A locked password alone leaves key log-ins working: disabling such an account expires it too.
TEST_F(UserPlatformTest, DisablingALockedAccountStillExpiresIt) {
  ASSERT_FALSE(platform_.GetEnabled("carol").value());  // "!$6$d$d", not expired
  // SetEnabled does not stop at the account already reading disabled: it looks at the lock and the
  // expiry separately and runs usermod when either is missing.
  ASSERT_TRUE(platform_.SetEnabled("carol", false));
  // Locking a password that is locked already adds no second mark, so a single unlock is still
  // enough later.
  EXPECT_EQ(accounts_.Line("etc/shadow", "carol"), "carol:!$6$d$d:19000:0:99999:7::1:");
}

// A full name the account files cannot hold or a missing group is reported, but never keeps a
// disabled user enabled or a lowered one in the administrators' group.
TEST_F(UserPlatformTest, ModifyDisablesAndLowersWhateverElseFails) {
  // Raises bob first, so that there is a sudo rule and a group membership for the failing Modify
  // to take away.
  ASSERT_TRUE(platform_.SetPrivilege("bob", "administrator"));
  // A colon separates the fields of passwd, so this full name cannot be stored. It is the last of
  // Modify's steps, after the enabled state and the privilege.
  const UserCtx user = MakeUser("bob", "Bob:Builder", "Disabled", "general");
  auto modified = platform_.Modify(user);
  ASSERT_FALSE(modified);
  // Each failure is prefixed with the name of its step, which tells a reader of the log which part
  // of the change was not made.
  EXPECT_THAT(modified.error().message(), HasSubstr("display name: invalid full name 'Bob:Builder'"));
  EXPECT_FALSE(platform_.GetEnabled("bob").value());
  EXPECT_EQ(platform_.GetPrivilege("bob").value(), "general");
  EXPECT_EQ(platform_.GetDisplayName("bob").value(), "Bob Builder");

  // The second half breaks the middle step instead of the last one: without users there is no
  // group to lower alice into.
  accounts_.root().Write("etc/group", "root:x:0:\nsudo:x:27:carol\n");
  UserPlatform without_users(accounts_.system());
  // Alice already has this full name, so the group is the only failure. The disabling ran before
  // it and is not taken back.
  modified = without_users.Modify(MakeUser("alice", "Alice", "Disabled", "general"));
  ASSERT_FALSE(modified);
  EXPECT_THAT(modified.error().message(), HasSubstr("privilege: group 'users' does not exist"));
  EXPECT_FALSE(without_users.GetEnabled("alice").value());
}

TEST_F(UserPlatformTest, AccountsListedWithIdentityAndWhetherADirectoryUserMayOwnThem) {
  // Sets the range explicitly, so that the expected values do not depend on the default limits.
  accounts_.root().Write("etc/login.defs", "UID_MIN 1000\nUID_MAX 2000\n");
  // Unlike List, this returns all the accounts and marks which are managed. Root is never managed,
  // daemon lies below the range and nobody above its limit of 2000. The ids are uids written as
  // text.
  const std::vector<LocalAccount> expected{
      {"root", "0", false},      {"daemon", "1", false},  {"bob", "1000", true},      {"alice", "1001", true},
      {"alice-1", "1002", true}, {"carol", "1003", true}, {"nobody", "65534", false},
  };
  EXPECT_EQ(platform_.ListAccounts().value(), expected);
}

TEST_F(UserPlatformTest, RenameOntoATakenName) {
  // The name is found to be taken by reading passwd, before usermod is run. Its exit status 9
  // covers only a name taken in between.
  auto renamed = platform_.Rename("bob", "alice");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().Is(ErrUserExistsWhileRename()));
  // The exact text is compared because this error is handed on bare, without the names of the
  // accounts.
  EXPECT_EQ(renamed.error().message(), "user already exists while rename");
}

TEST_F(UserPlatformTest, ForceRenameMovesTheConflictingAccountAside) {
  // The first rename fails on alice. The loop then tries "alice-1", which exists, and "alice-2",
  // which is free; alice moves there and bob's rename is made again.
  ASSERT_TRUE(platform_.ForceRename("bob", "alice", "%s-%d", 999));
  // Only the login name changes: the uid, the full name and the home directory remain those of
  // bob, so his files still belong to him.
  EXPECT_EQ(accounts_.Line("etc/passwd", "alice"), "alice:x:1000:1000:Bob Builder:/home/bob:/bin/sh");
  EXPECT_EQ(accounts_.Line("etc/passwd", "alice-2"), "alice-2:x:1001:1001:Alice:/home/alice:/bin/sh");
  EXPECT_EQ(accounts_.Line("etc/passwd", "alice-1"), "alice-1:x:1002:1002::/home/alice-1:/bin/sh");
  EXPECT_FALSE(platform_.IsExists("bob").value());
  EXPECT_EQ(accounts_.Line("etc/shadow", "alice-2"), "alice-2:$6$a$a:19000:0:99999:7:::");
  // Both accounts keep their membership of users under their new names. A name left as it was
  // would have given alice's place in the group to bob.
  EXPECT_EQ(accounts_.Line("etc/group", "users"), "users:x:100:alice-2,alice");
}

// Names are taken without regard to case, so that no rename leaves two accounts that differ only
// in case; an account may change the case of its own name.
TEST_F(UserPlatformTest, RenamesTakeNamesWithoutRegardToCase) {
  // The comparison is folded, so "ALICE" collides with "alice" although the file has no such
  // spelling and Linux itself would accept both.
  auto renamed = platform_.Rename("bob", "ALICE");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().Is(ErrUserExistsWhileRename()));

  // The account being renamed is left out of the search for a taken name; otherwise it would stand
  // in its own way.
  ASSERT_TRUE(platform_.Rename("alice", "Alice"));
  EXPECT_EQ(accounts_.Line("etc/passwd", "Alice"), "Alice:x:1001:1001:Alice:/home/alice:/bin/sh");

  // The blocker is found as "Alice" and the alternatives are built from that spelling. "Alice-1"
  // collides with "alice-1" when folded, so the second attempt is the one that succeeds.
  ASSERT_TRUE(platform_.ForceRename("bob", "alice", "%s-%d", 999));
  EXPECT_EQ(accounts_.Line("etc/passwd", "alice"), "alice:x:1000:1000:Bob Builder:/home/bob:/bin/sh");
  EXPECT_EQ(accounts_.Line("etc/passwd", "Alice-2"), "Alice-2:x:1001:1001:Alice:/home/alice:/bin/sh")
      << "moved aside under its own spelling";
}

// Root and the system accounts keep their names, whatever a rename asks.
TEST_F(UserPlatformTest, ForceRenameNeverMovesASystemAccountAside) {
  const std::string before = accounts_.Snapshot();
  // Uids 0, 1 and 65534 are all outside the managed accounts. "ROOT" shows that another spelling
  // does not get past the rule.
  for (const char* name : {"root", "ROOT", "daemon", "nobody"}) {
    // The refusal comes after the blocker is identified and before Logout, so no session of a
    // system account is ended either.
    auto renamed = platform_.ForceRename("bob", name, "%s-%d", 999);
    ASSERT_FALSE(renamed) << name;
    EXPECT_TRUE(renamed.error().Is(ErrSystemAccount())) << renamed.error().message();
  }
  EXPECT_EQ(accounts_.Snapshot(), before);
}

TEST_F(UserPlatformTest, ForceRenameWithAllAlternativesTakenFails) {
  // One attempt allows only "alice-1", which is taken, and the error of the last attempt is what
  // comes back.
  auto renamed = platform_.ForceRename("bob", "alice", "%s-%d", 1);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().Is(ErrUserExistsWhileRename()));
  EXPECT_TRUE(platform_.IsExists("bob").value());
}

TEST_F(UserPlatformTest, CreateAndRemove) {
  const UserCtx user = MakeUser("dave", "Dave", "Active", "administrator");
  // A space and a colon are allowed in a password. Only the hash goes into the "name:hash" line
  // for chpasswd, so a colon here cannot shift its fields; a line break or NUL is refused.
  auto created = platform_.Create(user, "secret pass:word");
  ASSERT_TRUE(created) << created.error().message();
  // The account is created with the agent's own comment, which the full name then replaces.
  EXPECT_THAT(accounts_.Line("etc/passwd", "dave"), HasSubstr(":Dave:"));
  const std::string shadow = accounts_.Line("etc/shadow", "dave");
  EXPECT_TRUE(shadow.starts_with("dave:$")) << shadow;
  EXPECT_TRUE(platform_.GetEnabled("dave").value());
  EXPECT_EQ(platform_.GetPrivilege("dave").value(), "administrator");

  // The existing account is detected before any tool runs, so the second password does not
  // overwrite the first.
  auto again = platform_.Create(user, "x");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("'dave' already exists"));

  // Remove drops the sudo rule before it deletes the account, so that a later account of the same
  // name does not inherit it.
  ASSERT_TRUE(platform_.Remove(user));
  EXPECT_FALSE(platform_.IsExists("dave").value());
  EXPECT_EQ(accounts_.Line("etc/shadow", "dave"), "");
}

TEST(GetNameForRenameTest, StaysWithinTwentyBytes) {
  struct Case {
    std::string name;
    int i;
    std::string expected;
  };
  // The name gives up as many bytes as the result is too long. A name of 20 with "-1" makes 22, so
  // 18 remain; with "-10" it makes 23, so 17 remain. In the last case 19 bytes plus 2 make 21; a
  // cut at 18 would fall inside the "é", so it moves back to 17 and the result has 19 bytes.
  const std::vector<Case> cases{
      {"alice", 0, "alice"},
      {"abcdefghijklmnopqrstuvwxyz", 0, "abcdefghijklmnopqrstuvwxyz"},
      {"alice", 2, "alice-2"},
      {"abcdefghijklmnopqrst", 1, "abcdefghijklmnopqr-1"},
      {"abcdefghijklmnopqrst", 10, "abcdefghijklmnopq-10"},
      {"abcdefghijklmnopq", 999, "abcdefghijklmnop-999"},
      // A cut that would split the two bytes of an "é" drops the whole character.
      {"abcdefghijklmnopq\xC3\xA9", 1, "abcdefghijklmnopq-1"},
  };
  for (const auto& c : cases) {
    const std::string result = getNameForRename("%s-%d", c.name, c.i);
    EXPECT_EQ(result, c.expected) << c.name << " " << c.i;
    // Attempt 0 hands the name back uncut, whatever its length, so the limit is not asked of it.
    if (c.i != 0) {
      EXPECT_LE(result.size(), 20u);
    }
  }
}

TEST(AccountMapTest, ADirectoryNameMapsToTheOneNormalAccountThatBearsIt) {
  // Entries are name, uid as text and whether the account is managed. "Bob" and "bob" are two
  // accounts that differ only in case, and the last name needs folding beyond ASCII.
  const AccountMap map({{"root", "0", false},
                        {"daemon", "1", false},
                        {"alice", "1001", true},
                        {"Bob", "1002", true},
                        {"bob", "1003", true},
                        {"\xC3\xBCnal", "1004", true}});
  struct Case {
    std::string name;
    std::optional<std::string> account;  // the account's own spelling
    // Left null when Find is expected to succeed, which includes finding no account: an unknown
    // name is an empty result, while a system account or an ambiguous name is an error.
    const base::Error* refusal = nullptr;
    std::string text = {};
  };
  // "alice " with its trailing space finds nothing, so names are folded but not trimmed. "Root" is
  // refused although only "root" exists, because the match comes before the check for a system
  // account.
  const Case cases[] = {
      {"alice", "alice"},
      {"ALICE", "alice"},
      {"\xC3\x9CNAL", "\xC3\xBCnal"},
      {"mallory", std::nullopt},
      {"alice ", std::nullopt},
      {"Root", std::nullopt, &ErrSystemAccount(), "'root' (a system account"},
      {"daemon", std::nullopt, &ErrSystemAccount(), "'daemon'"},
      {"BOB", std::nullopt, &ErrAmbiguousAccount(), "'Bob' and 'bob' (local accounts differ only in case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = map.Find(c.name);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().Is(*c.refusal));
      EXPECT_THAT(found.error().message(), HasSubstr(c.text));
      continue;
    }
    ASSERT_TRUE(found) << found.error().message();
    // Compares the spelling in the account list, not the one asked for: "ALICE" has to give
    // "alice".
    EXPECT_EQ(*found ? std::optional((*found)->name) : std::nullopt, c.account);
  }
  // A sign-in opens the account that bears the directory's name exactly, else the one Find gives.
  const std::pair<std::string, std::optional<std::string>> sign_ins[] = {
      {"alice", "alice"},    {"ALICE", "alice"},     {"Bob", "Bob"},           {"bob", "bob"},
      {"BOB", std::nullopt}, {"Root", std::nullopt}, {"daemon", std::nullopt}, {"mallory", std::nullopt},
  };
  // "Bob" and "bob" each open their own account here, although Find refuses "BOB" as ambiguous. An
  // exact match does not help "daemon", which stays closed as a system account.
  for (const auto& [name, account] : sign_ins) {
    const auto opened = map.SignInAccount(name);
    EXPECT_EQ(opened ? std::optional(opened->name) : std::nullopt, account) << name;
  }
  EXPECT_EQ(map.ById("1002")->name, "Bob");
  EXPECT_FALSE(map.ById("4242").has_value());
}

TEST_F(UserPlatformTest, DisabledMeansLockedOrExpiredAndEnablingClearsBoth) {
  // The expiry in shadow is counted in days since 1970-01-01, and IsExpired divides the clock in
  // the same way.
  const long today = static_cast<long>(std::time(nullptr) / 86400);
  // The shadow text ends with the expiry; the colon in front of the last, unused field is added
  // when the file is written.
  struct Case {
    const char* what;
    std::string shadow;  // password and expiry fields of "erin"
    bool enabled;
  } cases[] = {
      {"plain", "$6$e$e:19000:0:99999:7::", true},
      {"locked", "!$6$e$e:19000:0:99999:7::", false},
      {"locked twice, as passwd -l leaves it", "!!$6$e$e:19000:0:99999:7::", false},
      {"expired only", "$6$e$e:19000:0:99999:7::1", false},
      {"expires today", "$6$e$e:19000:0:99999:7::" + std::to_string(today), false},
      {"expires tomorrow", "$6$e$e:19000:0:99999:7::" + std::to_string(today + 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    accounts_.root().Write("etc/passwd", "root:x:0:0:root:/root:/bin/bash\nerin:x:1004:1004::/home/erin:/bin/sh\n");
    accounts_.root().Write("etc/shadow", "root:*:19000:0:99999:7:::\nerin:" + c.shadow + ":\n");
    // The day of expiry itself already counts as expired, so today's date reads disabled and
    // tomorrow's reads enabled.
    ASSERT_EQ(platform_.GetEnabled("erin").value(), c.enabled);

    // Runs also for the rows that read disabled already. The row that is only expired still lacks
    // its mark and the locked ones lack the expiry, so usermod is needed in each.
    auto disabled = platform_.SetEnabled("erin", false);
    ASSERT_TRUE(disabled) << disabled.error().message();
    EXPECT_FALSE(platform_.GetEnabled("erin").value());
    const std::string line = accounts_.Line("etc/shadow", "erin");
    // Disabled either way before, it is now both locked and expired: a lock alone leaves key
    // log-ins working, an expiry alone is undone by the next change of its date.
    EXPECT_EQ(line,
              c.shadow.starts_with("!!") ? "erin:!!$6$e$e:19000:0:99999:7::1:" : "erin:!$6$e$e:19000:0:99999:7::1:");

    // For "!!" this takes two calls of usermod: the first removes one mark together with the
    // expiry, the second removes the other mark. With one call the account would remain locked.
    auto enabled = platform_.SetEnabled("erin", true);
    ASSERT_TRUE(enabled) << enabled.error().message();
    EXPECT_TRUE(platform_.GetEnabled("erin").value());
    // All the rows end in the same line, whatever they started from, with the hash untouched.
    EXPECT_EQ(accounts_.Line("etc/shadow", "erin"), "erin:$6$e$e:19000:0:99999:7:::");
  }
}

TEST_F(UserPlatformTest, EnablingThatDoesNotTakeFailsClearly) {
  accounts_.root().Write("tools/usermod", "#!/bin/sh\nexit 0\n");  // reports success, changes nothing
  std::filesystem::permissions(accounts_.root().Path("tools/usermod"), std::filesystem::perms::owner_all);
  UserPlatform platform(accounts_.system(), {.tool_dir = accounts_.root().Path("tools")});
  // SetEnabled reads the state back after the tool and compares it with what was asked, so an exit
  // status of 0 alone is not taken as success.
  auto enabled = platform.SetEnabled("carol", true);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message(), "'carol' is still disabled after the change");
  auto disabled = platform.SetEnabled("bob", false);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message(), "'bob' is still enabled after the change");
}

TEST(AdministratorGroupsTest, EveryAdministratorGroupCounts) {
  // The file lists wheel and admin before sudo, so that the order of preference can be told apart
  // from the order in the file.
  AccountRoot accounts{
      {{"bob", 1000, "$6$b$b", ""}, {"wendy", 1001, "$6$w$w", ""}, {"adam", 1002, "$6$a$a", ""}},
      {{"wheel", 10, {"wendy", "bob"}}, {"admin", 11, {"adam", "bob"}}, {"sudo", 27, {"bob"}}, {"users", 100, {}}}};
  UserPlatform platform(accounts.system());
  EXPECT_EQ(platform.admins_group(), "sudo");
  for (const char* name : {"bob", "wendy", "adam"}) {
    // Any of the three groups is enough. It reads "sudo" and not "administrator" because no
    // account here has the agent's rule.
    EXPECT_EQ(platform.GetPrivilege(name).value(), "sudo") << name;
    EXPECT_TRUE(platform.IsUserInAdminGroup(name).value()) << name;
  }

  // Lowering goes through all the administrator groups that exist. Leaving only the preferred one
  // would keep bob an administrator through wheel or admin.
  ASSERT_TRUE(platform.SetPrivilege("bob", "general"));
  // Only bob is taken out; the other member of the group keeps her place.
  EXPECT_EQ(accounts.Line("etc/group", "wheel"), "wheel:x:10:wendy");
  EXPECT_EQ(accounts.Line("etc/group", "admin"), "admin:x:11:adam");
  EXPECT_EQ(accounts.Line("etc/group", "sudo"), "sudo:x:27:");
  EXPECT_EQ(platform.GetPrivilege("bob").value(), "general");

  ASSERT_TRUE(platform.SetPrivilege("bob", "administrator"));  // raised into the first that exists
  EXPECT_EQ(accounts.Line("etc/group", "sudo"), "sudo:x:27:bob");
  EXPECT_EQ(accounts.Line("etc/group", "wheel"), "wheel:x:10:wendy");
  EXPECT_EQ(platform.GetPrivilege("bob").value(), "administrator");
}

// The directory's privileges on Linux: "administrator" is an administrators' group member whom
// the agent's sudo rule lets run sudo without a password, "sudo" a member whom sudo asks for it,
// anything else neither. Each reads back as it was set (all but the unknown ones), from any
// other, and setting it again changes nothing.
TEST(PrivilegeTest, EachPrivilegeAndEachChangeBetweenThem) {
  if (!std::filesystem::exists("/usr/sbin/visudo")) GTEST_SKIP() << "sudo's visudo is not installed";
  // What has to hold after a privilege is set: membership of the administrator group, the agent's
  // rule, and the value GetPrivilege then reports.
  struct Privilege {
    std::string name;
    bool admin_group;
    bool sudo_rule;
    std::string reads_back;
  };
  // "local_admin" stands for the values SetPrivilege does not know; it is treated like "general"
  // and so does not read back as itself.
  const Privilege privileges[] = {{"administrator", true, true, "administrator"},
                                  {"sudo", true, false, "sudo"},
                                  {"general", false, false, "general"},
                                  {"local_admin", false, false, "general"}};
  for (const Privilege& from : privileges) {
    // Includes each privilege paired with itself, which makes 16 changes, each on a root of its
    // own so that no pair sees what another left.
    for (const Privilege& to : privileges) {
      SCOPED_TRACE(from.name + " => " + to.name);
      AccountRoot accounts({{"bob", 1000, "$6$b$b", ""}, {"carol", 1001, "$6$c$c", ""}},
                           {{"sudo", 27, {}}, {"users", 100, {}}});
      UserPlatform platform(accounts.system());
      ASSERT_TRUE(platform.SetPrivilege("carol", "administrator"));  // a rule of somebody else's
      ASSERT_TRUE(platform.SetPrivilege("bob", from.name));
      ASSERT_TRUE(platform.SetPrivilege("bob", to.name));
      const std::string rules = z7::testing::ReadFile(accounts.root().Path(std::string(kSudoersDropIn)));
      // The rule must also be gone when bob goes from "administrator" to "sudo", where his group
      // stays the same and only the rule tells the two apart.
      EXPECT_EQ(rules.find(SudoersRule("bob")) != std::string::npos, to.sudo_rule) << rules;
      // The rules of all users share one file, so rewriting it for bob must not lose carol's.
      EXPECT_NE(rules.find(SudoersRule("carol")), std::string::npos) << rules;
      EXPECT_EQ(accounts.Line("etc/group", "sudo"), to.admin_group ? "sudo:x:27:carol,bob" : "sudo:x:27:carol");
      EXPECT_EQ(accounts.Line("etc/group", "users"), to.admin_group ? "users:x:100:" : "users:x:100:bob");
      EXPECT_EQ(platform.GetPrivilege("bob").value(), to.reads_back);
      // The rules are added to the snapshot so that the repeated call is checked against them as
      // well.
      const std::string before = accounts.Snapshot() + rules;
      ASSERT_TRUE(platform.SetPrivilege("bob", to.name));
      EXPECT_EQ(accounts.Snapshot() + z7::testing::ReadFile(accounts.root().Path(std::string(kSudoersDropIn))), before);
    }
  }
}

// The agent's rules are checked by visudo before they take effect, follow a renamed account,
// and go with the hand-back; a name sudoers would not read as a name never gets one.
TEST(PrivilegeTest, TheSudoRulesFollowTheAccountAndGoWithTheHandBack) {
  if (!std::filesystem::exists("/usr/sbin/visudo")) GTEST_SKIP() << "sudo's visudo is not installed";
  AccountRoot accounts({{"bob", 1000, "$6$b$b", ""}, {"carol", 1001, "$6$c$c", ""}},
                       {{"sudo", 27, {}}, {"users", 100, {}}});
  const std::string drop_in = accounts.root().Path(std::string(kSudoersDropIn));
  UserPlatform platform(accounts.system());
  ASSERT_TRUE(platform.SetPrivilege("bob", "administrator"));
  // The file is readable by owner and group and writable by nobody, which is mode 0440, the usual
  // one for sudoers files.
  EXPECT_EQ(std::filesystem::status(drop_in).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  // The rule is moved after usermod has renamed the account, so robert remains "administrator"
  // without being set again.
  ASSERT_TRUE(platform.Rename("bob", "robert"));
  EXPECT_EQ(platform.GetPrivilege("robert").value(), "administrator");
  EXPECT_EQ(z7::testing::ReadFile(drop_in).find(SudoersRule("bob")), std::string::npos) << "left under the old name";
  // Takes only the rule away. The account stays in the sudo group, which is why its privilege
  // reads "sudo" afterwards and not "general".
  ASSERT_TRUE(platform.CleanupUserSetting("robert"));
  EXPECT_FALSE(std::filesystem::exists(drop_in)) << "a drop-in without rules stays";
  EXPECT_EQ(platform.GetPrivilege("robert").value(), "sudo");

  // A rule visudo refuses never takes effect.
  UserPlatform refusing(accounts.system(), {.visudo = "/bin/false"});
  // /bin/false fails whatever it is given, so it stands for a visudo that rejects the rules.
  // SetPrivilege has to report that instead of ending as if the rule were in place.
  EXPECT_FALSE(refusing.SetPrivilege("carol", "administrator").has_value());
  EXPECT_FALSE(std::filesystem::exists(drop_in));
  // The candidate file must be gone too, or a refused rule would be left lying in the directory.
  EXPECT_FALSE(std::filesystem::exists(accounts.root().Path("etc/sudoers.d/.velmz7ia.new")));
}

// Wrappers around the real tools that record their command lines and what they read.
void WriteRecordingTools(const z7::testing::TempRoot& root) {
  // userdel is not among them, so a platform using this directory cannot remove accounts.
  for (const char* tool : {"useradd", "usermod", "chpasswd"}) {
    // In the script {0} is the tool, {1} the log of command lines and {2} the log of input. tee
    // records the input while passing it on, and the pipeline ends with the real tool, so its exit
    // status is the one the platform sees.
    const std::string script = fmt::format("#!/bin/sh\necho \"{0} $*\" >> '{1}'\ntee -a '{2}' | /usr/sbin/{0} \"$@\"\n",
                                           tool, root.Path("argv.log"), root.Path("stdin.log"));
    root.Write(std::string("tools/") + tool, script);
    std::filesystem::permissions(root.Path(std::string("tools/") + tool), std::filesystem::perms::owner_all);
  }
}

TEST_F(UserPlatformTest, NewAccountsHashReachesTheToolOnStandardInputOnly) {
  WriteRecordingTools(accounts_.root());
  UserPlatform platform(accounts_.system(), {.tool_dir = accounts_.root().Path("tools")});
  auto created = platform.Create(MakeUser("dave", "Dave", "Active", "general"), "secret");
  ASSERT_TRUE(created) << created.error().message();
  // The entry starts with "dave:", which is five bytes, so the hash runs from offset 5 to the next
  // colon.
  const std::string hash =
      accounts_.Line("etc/shadow", "dave").substr(5, accounts_.Line("etc/shadow", "dave").find(':', 5) - 5);
  ASSERT_TRUE(hash.starts_with("$")) << hash;
  const std::string argv = z7::testing::ReadFile(accounts_.root().Path("argv.log"));
  // Proves that chpasswd was recorded at all; without it the missing hash below would also be
  // found in an empty log.
  EXPECT_THAT(argv, HasSubstr("chpasswd --root " + accounts_.root().path() + " --encrypted"));
  // Arguments can be seen in the process list, so neither the hash nor an option that would carry
  // it may appear there.
  EXPECT_EQ(argv.find(hash), std::string::npos) << argv;
  EXPECT_EQ(argv.find("--password"), std::string::npos) << argv;
  EXPECT_THAT(z7::testing::ReadFile(accounts_.root().Path("stdin.log")), HasSubstr("dave:" + hash + "\n"));
}

TEST_F(UserPlatformTest, UnchangedDisplayNameRunsNoTool) {
  WriteRecordingTools(accounts_.root());
  UserPlatform platform(accounts_.system(), {.tool_dir = accounts_.root().Path("tools")});
  // A tool that wrote the same content again would leave no difference in the text, but it would
  // change this time.
  const auto before = std::filesystem::last_write_time(accounts_.root().Path("etc/passwd"));
  ASSERT_TRUE(platform.SetDisplayName("bob", "Bob Builder"));
  // Bob is already enabled, in users and without a rule, so each of Modify's steps finds its state
  // in place.
  ASSERT_TRUE(platform.Modify(MakeUser("bob", "Bob Builder", "Active", "general")));
  EXPECT_FALSE(z7::testing::Exists(accounts_.root().Path("argv.log")))
      << z7::testing::ReadFile(accounts_.root().Path("argv.log"));
  EXPECT_EQ(std::filesystem::last_write_time(accounts_.root().Path("etc/passwd")), before);
  // A name that does differ must reach the log, which shows that the wrappers were in use and the
  // silence before meant something.
  ASSERT_TRUE(platform.SetDisplayName("bob", "Robert"));
  EXPECT_THAT(z7::testing::ReadFile(accounts_.root().Path("argv.log")), HasSubstr("--comment Robert -- bob"));
}

// Session records and what proc says about their processes, in the test's own root.
class LogoutTest : public UserPlatformTest {
 protected:
  // The defaults describe an ordinary shell of bob that leads its session. The login uid of -1 is
  // the kernel's value for a process that no log-in has marked.
  struct Process {
    uid_t uid = 1000;  // bob
    uid_t login_uid = static_cast<uid_t>(-1);
    bool leads_session = true;
    char state = 'S';
  };
  // Ends the children that still run and reaps them. EndingSignal takes out those it has reaped
  // itself, so no signal goes to a pid that may belong to another process by now.
  ~LogoutTest() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Appends to the file, so the order of the calls is the order in which Logout meets the records.
  void Record(short type, const std::string& user, pid_t pid) {
    std::filesystem::create_directories(accounts_.root().Path("run"));
    std::ofstream out(accounts_.root().Path("run/utmp"), std::ios::binary | std::ios::app);
    utmpx record{};
    record.ut_type = type;
    record.ut_pid = pid;
    std::strncpy(record.ut_user, user.c_str(), sizeof record.ut_user);
    std::strncpy(record.ut_line, "pts/7", sizeof record.ut_line);
    out.write(reinterpret_cast<const char*>(&record), sizeof record);
  }
  // Writes the proc entries for a pid into the test's root. The child is real and receives the
  // signals, but its owner, session and state are whatever the test says.
  void Describe(pid_t pid, const Process& p) {
    const std::string dir = fmt::format("proc/{}/", pid);
    // A process leads its session when the session id equals its own pid; 1 makes it a member of
    // some other session.
    const pid_t session = p.leads_session ? pid : 1;
    // The command name contains a space and a closing parenthesis on purpose: the fields after it
    // are found only by looking for the last parenthesis.
    accounts_.root().Write(dir + "stat",
                           fmt::format("{} (ba sh) x) {} 1 {} {} 34816 0\n", pid, p.state, session, session));
    // The Uid line holds four ids, the real, effective, saved and file system one, here all the
    // same.
    accounts_.root().Write(dir + "status", fmt::format("Name:\tbash\nUmask:\t0022\nState:\t{}\nUid:\t{}\t{}\t{}\t{}\n",
                                                       p.state, p.uid, p.uid, p.uid, p.uid));
    accounts_.root().Write(dir + "loginuid", std::to_string(p.login_uid));
  }
  // A child process standing in for a session leader; returns once its signal set-up is done.
  pid_t StartChild(bool ignore_hangup = false) {
    // The child writes a byte once its handling of SIGHUP is set, and the parent waits for it.
    // Without that a test could send the signal too early and see the wrong ending.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      // A login shell ends on hangup, whatever this process inherited (nohup ignores it).
      signal(SIGHUP, ignore_hangup ? SIG_IGN : SIG_DFL);
      (void)!write(ready[1], "x", 1);
      // Keeps the child out of the test code after the fork; it leaves this loop only by a signal.
      for (;;) pause();
    }
    char byte;
    (void)!read(ready[0], &byte, 1);
    close(ready[0]);
    close(ready[1]);
    children_.push_back(pid);
    return pid;
  }
  // The signal that ended the child, after waiting for it (0 when it did not end within a
  // bound far beyond any grace period of these tests).
  int EndingSignal(pid_t pid) {
    // A pidfd becomes readable when its process ends, which allows a wait with a time limit;
    // waitpid alone would either block without end or return at once.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd ended{pidfd, POLLIN, 0};
    const bool exited = pidfd >= 0 && poll(&ended, 1, 20000) == 1;
    if (pidfd >= 0) close(pidfd);
    int status = 0;
    // Gives 0 also for a child that exited by itself, so that only an ending by a signal counts.
    if (!exited || waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) return 0;
    std::erase(children_, pid);
    return WTERMSIG(status);
  }
  bool Alive(pid_t pid) {
    // With WNOHANG waitpid returns 0 only while the child has not ended. An ended child is reaped
    // here and gives its pid, which reads as not alive.
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
  }
  std::vector<pid_t> children_;
};

TEST_F(LogoutTest, EndsEveryLiveSessionAndNoStranger) {
  // A short grace period, so that the leader ignoring SIGHUP is killed soon.
  UserPlatform platform(accounts_.system(), {.logout_grace = std::chrono::milliseconds(300)});
  const pid_t shell = StartChild();
  const pid_t ssh_monitor = StartChild(/*ignore_hangup=*/true);  // privileged, bob's by login uid
  const pid_t dead_record = StartChild();
  const pid_t reused_by_daemon = StartChild();
  const pid_t not_a_leader = StartChild();
  const pid_t zombie_record = StartChild();
  const pid_t other_user = StartChild();
  Describe(shell, {});
  // Owned by root, as the privileged process of sshd is; only the login uid ties it to bob.
  Describe(ssh_monitor, {.uid = 0, .login_uid = 1000});
  Describe(dead_record, {});
  // The record names bob, but the pid now belongs to uid 105. A record alone is no proof, since
  // pids are used again after a session ends.
  Describe(reused_by_daemon, {.uid = 105});
  Describe(not_a_leader, {.leads_session = false});
  Describe(zombie_record, {.state = 'Z'});
  Describe(other_user, {.uid = 1001});
  Record(USER_PROCESS, "bob", reused_by_daemon);  // stale records first: they hide nothing
  Record(USER_PROCESS, "bob", not_a_leader);
  Record(USER_PROCESS, "bob", zombie_record);
  Record(DEAD_PROCESS, "bob", dead_record);
  Record(USER_PROCESS, "bob", shell);
  Record(USER_PROCESS, "alice", other_user);
  // The other spelling still matches, because records are compared by the folded name while the
  // ownership is checked by uid.
  Record(USER_PROCESS, "BOB", ssh_monitor);

  ASSERT_TRUE(platform.Logout("bob"));
  EXPECT_EQ(EndingSignal(shell), SIGHUP);
  EXPECT_EQ(EndingSignal(ssh_monitor), SIGKILL);  // the grace period is over by now
  // Each has one thing against it: a closed record, another owner, no session of its own, a zombie
  // state, or a record of alice.
  for (pid_t pid : {dead_record, reused_by_daemon, not_a_leader, zombie_record, other_user}) {
    EXPECT_TRUE(Alive(pid)) << pid;
  }
}

// A command over ssh or an sftp session leaves no utmp record: its session is found by the login
// uid that pam_loginuid gave it, and only the user's own log-ins end.
TEST_F(LogoutTest, EndsTheLogInsThatLeaveNoUtmpRecordByTheirLoginUid) {
  UserPlatform platform(accounts_.system(), {.logout_grace = std::chrono::milliseconds(300)});
  const pid_t ssh_command = StartChild();  // sshd's privileged leader of bob's command
  const pid_t in_its_session = StartChild();
  const pid_t alices_command = StartChild();
  const pid_t bobs_cron_job = StartChild();  // bob's, but no log-in of his
  // No utmp record is written in this test, so the login uid is the only way to find this session.
  Describe(ssh_command, {.uid = 0, .login_uid = 1000});
  // Has bob's login uid but does not lead the session. Signals are aimed at leaders, so it is left
  // alone.
  Describe(in_its_session, {.login_uid = 1000, .leads_session = false});
  Describe(alices_command, {.uid = 0, .login_uid = 1001});
  // Runs as bob without a login uid: work of his that no log-in started has to go on.
  Describe(bobs_cron_job, {});

  ASSERT_TRUE(platform.Logout("bob"));
  EXPECT_EQ(EndingSignal(ssh_command), SIGHUP);
  for (pid_t pid : {in_its_session, alices_command, bobs_cron_job}) EXPECT_TRUE(Alive(pid)) << pid;
}

TEST_F(LogoutTest, KillsALeaderThatIgnoresHangupWithoutBlocking) {
  // Generous: the leader still lives when Logout returns, however slow the machine.
  UserPlatform platform(accounts_.system(), {.logout_grace = std::chrono::milliseconds(2000)});
  const pid_t leader = StartChild(/*ignore_hangup=*/true);
  Describe(leader, {});
  Record(USER_PROCESS, "bob", leader);
  ASSERT_TRUE(platform.Logout("bob"));
  // Logout returned while the two seconds were still running, so the kill is made later and the
  // caller is not held up by a stubborn session.
  EXPECT_TRUE(Alive(leader));
  EXPECT_EQ(EndingSignal(leader), SIGKILL);
}

TEST_F(LogoutTest, NoSessionOrAGoneLeaderSucceeds) {
  EXPECT_TRUE(platform_.Logout("bob"));  // no utmp at all
  const pid_t gone = StartChild();
  kill(gone, SIGKILL);
  // Waits for the end and reaps the child, so that its pid names no process when Logout comes to
  // the record.
  ASSERT_EQ(EndingSignal(gone), SIGKILL);
  Record(USER_PROCESS, "bob", gone);  // no proc entry, no process
  const pid_t alice = StartChild();
  Describe(alice, {.uid = 1001});
  Record(USER_PROCESS, "alice", alice);
  // A record whose process is gone is skipped as stale and not counted as a failure.
  // LogoutWithoutCheck goes the same way, since on this platform it only calls Logout.
  EXPECT_TRUE(platform_.LogoutWithoutCheck("bob"));
  EXPECT_TRUE(Alive(alice));  // alice's session is untouched
}

}  // namespace
}  // namespace z7::user::platform
