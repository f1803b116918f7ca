// The account platform against account files of a temporary system root, changed by the real
// shadow-utils.
#include "lib/user/platform/user_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/user/errors.h"
#include "lib/user/platform/account_root_testing.h"

namespace z7::user::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::AccountRoot;

UserCtx MakeUser(std::string name, std::string display_name, std::string status, std::string privilege) {
  UserCtx user;
  user.Username = std::move(name);
  user.DisplayName = std::move(display_name);
  user.UserStatus = std::move(status);
  user.Privilege = std::move(privilege);
  return user;
}

class UserPlatformTest : public ::testing::Test {
 protected:
  AccountRoot accounts_{{{"bob", 1000, "$6$b$b", "Bob Builder"},
                         {"alice", 1001, "$6$a$a", "Alice"},
                         {"alice-1", 1002, "$6$c$c", ""},
                         {"carol", 1003, "!$6$d$d", "Carol"},
                         {"nobody", 65534, "*", "nobody"}},
                        {{"sudo", 27, {"carol"}}, {"users", 100, {"bob", "alice"}}}};
  UserPlatform platform_;
};

TEST_F(UserPlatformTest, ReadsAccountsFromTheRoot) {
  EXPECT_EQ(platform_.admins_group(), "sudo");
  EXPECT_EQ(platform_.users_group(), "users");
  EXPECT_THAT(platform_.List().value(), ElementsAre("root", "bob", "alice", "alice-1", "carol"));
  EXPECT_TRUE(platform_.IsExists("bob").value());
  EXPECT_FALSE(platform_.IsExists("mallory").value());
  EXPECT_FALSE(platform_.IsExists("Bob").value());  // account names are case-sensitive on Linux
  EXPECT_TRUE(platform_.GetEnabled("bob").value());
  EXPECT_FALSE(platform_.GetEnabled("carol").value());
  EXPECT_EQ(platform_.GetDisplayName("bob").value(), "Bob Builder");
  EXPECT_EQ(platform_.GetPrivilege("carol").value(), "administrator");
  EXPECT_EQ(platform_.GetPrivilege("bob").value(), "general");
  EXPECT_TRUE(platform_.IsUserInAdminGroup("carol").value());
  EXPECT_FALSE(platform_.IsUserInAdminGroup("bob").value());

  auto unknown = platform_.GetEnabled("mallory");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("'mallory' not found"));
}

TEST_F(UserPlatformTest, BrokenAccountFilesFailWithTheirName) {
  accounts_.root().Write("etc/passwd", "root:x:0:0:root:/root:/bin/bash\nbob:x:notanumber:1000::/:/bin/sh\n");
  auto listed = platform_.List();
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().message(), HasSubstr("malformed line 2 of " + accounts_.root().Path("etc/passwd")));

  std::filesystem::remove(accounts_.root().Path("etc/shadow"));
  accounts_.root().Write("etc/passwd", "bob:x:1000:1000::/:/bin/sh\n");
  auto enabled = platform_.GetEnabled("bob");
  ASSERT_FALSE(enabled);
  EXPECT_THAT(enabled.error().message(), HasSubstr("etc/shadow"));
}

TEST_F(UserPlatformTest, ModifyWritesFullNameGroupsAndLock) {
  UserCtx user = MakeUser("bob", "", "Disabled", "administrator");
  auto modified = platform_.Modify(user);
  ASSERT_TRUE(modified) << modified.error().message();
  EXPECT_EQ(accounts_.Line("etc/passwd", "bob"), "bob:x:1000:1000::/home/bob:/bin/sh");
  EXPECT_EQ(accounts_.Line("etc/shadow", "bob"), "bob:!$6$b$b:19000:0:99999:7:::");
  EXPECT_EQ(accounts_.Line("etc/group", "sudo"), "sudo:x:27:carol,bob");
  EXPECT_EQ(accounts_.Line("etc/group", "users"), "users:x:100:alice");
  EXPECT_EQ(accounts_.Line("etc/gshadow", "sudo"), "sudo:*::carol,bob");
  EXPECT_EQ(platform_.GetPrivilege("bob").value(), "administrator");
  EXPECT_FALSE(platform_.GetEnabled("bob").value());

  user = MakeUser("bob", "Robert", "Active", "local_admin");
  ASSERT_TRUE(platform_.Modify(user));
  EXPECT_EQ(platform_.GetDisplayName("bob").value(), "Robert");
  EXPECT_EQ(accounts_.Line("etc/shadow", "bob"), "bob:$6$b$b:19000:0:99999:7:::");
  EXPECT_EQ(accounts_.Line("etc/group", "sudo"), "sudo:x:27:carol");
  EXPECT_EQ(accounts_.Line("etc/group", "users"), "users:x:100:alice,bob");
}

TEST_F(UserPlatformTest, RepeatedChangesSucceedAndChangeNothingMore) {
  for (const char* privilege : {"administrator", "local_admin", "general"}) {
    ASSERT_TRUE(platform_.SetPrivilege("alice", privilege));
    const std::string after_first = accounts_.Snapshot();
    ASSERT_TRUE(platform_.SetPrivilege("alice", privilege)) << privilege;
    EXPECT_EQ(accounts_.Snapshot(), after_first) << privilege;
  }
  ASSERT_TRUE(platform_.SetEnabled("bob", true));
  ASSERT_TRUE(platform_.SetEnabled("carol", false));
  ASSERT_TRUE(platform_.SetEnabled("carol", true));
  ASSERT_TRUE(platform_.SetEnabled("carol", true));
  EXPECT_EQ(accounts_.Line("etc/shadow", "carol"), "carol:$6$d$d:19000:0:99999:7:::");
}

TEST_F(UserPlatformTest, BadInputFailsClearlyAndLeavesTheFiles) {
  const std::string before = accounts_.Snapshot();
  struct Case {
    std::function<base::Result<void>()> change;
    std::string expected;
  };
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
  accounts_.root().Write("etc/group", "root:x:0:\nsudo:x:27:carol\n");
  const std::string before = accounts_.Snapshot();
  UserPlatform without_users;
  auto changed = without_users.SetPrivilege("bob", "general");
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().message(), HasSubstr("group 'users' does not exist"));

  UserPlatform no_tools({.tool_dir = accounts_.root().Path("no-such-dir")});
  auto renamed = no_tools.Rename("bob", "robert");
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().message(), HasSubstr("usermod"));
  EXPECT_TRUE(renamed.error().Is(std::errc::no_such_file_or_directory));
  EXPECT_EQ(accounts_.Snapshot(), before);
}

TEST_F(UserPlatformTest, ToolFailureCarriesExitStatusAndStandardError) {
  accounts_.root().Write("tools/usermod", "#!/bin/sh\necho \"usermod: cannot lock /etc/passwd\" >&2\nexit 10\n");
  std::filesystem::permissions(accounts_.root().Path("tools/usermod"), std::filesystem::perms::owner_all);
  UserPlatform platform({.tool_dir = accounts_.root().Path("tools")});
  auto renamed = platform.Rename("bob", "robert");
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().message(),
              HasSubstr("--login robert -- bob failed: exit status 10: usermod: cannot lock /etc/passwd"));
}

TEST_F(UserPlatformTest, EnablingAnAccountWithoutPasswordIsRefused) {
  accounts_.root().Write("etc/shadow", "root:*:19000:0:99999:7:::\nbob:!:19000:0:99999:7:::\n");
  const std::string before = accounts_.Snapshot();
  auto enabled = platform_.SetEnabled("bob", true);
  ASSERT_FALSE(enabled);
  EXPECT_THAT(enabled.error().message(), HasSubstr("cannot enable 'bob': the account has no password"));
  EXPECT_EQ(accounts_.Snapshot(), before);
}

TEST_F(UserPlatformTest, RenameOntoATakenName) {
  auto renamed = platform_.Rename("bob", "alice");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().Is(ErrUserExistsWhileRename()));
  EXPECT_EQ(renamed.error().message(), "user already exists while rename");
}

TEST_F(UserPlatformTest, ForceRenameMovesTheConflictingAccountAside) {
  ASSERT_TRUE(platform_.ForceRename("bob", "alice", "%s-%d", 999));
  EXPECT_EQ(accounts_.Line("etc/passwd", "alice"), "alice:x:1000:1000:Bob Builder:/home/bob:/bin/sh");
  EXPECT_EQ(accounts_.Line("etc/passwd", "alice-2"), "alice-2:x:1001:1001:Alice:/home/alice:/bin/sh");
  EXPECT_EQ(accounts_.Line("etc/passwd", "alice-1"), "alice-1:x:1002:1002::/home/alice-1:/bin/sh");
  EXPECT_FALSE(platform_.IsExists("bob").value());
  EXPECT_EQ(accounts_.Line("etc/shadow", "alice-2"), "alice-2:$6$a$a:19000:0:99999:7:::");
  EXPECT_EQ(accounts_.Line("etc/group", "users"), "users:x:100:alice-2,alice");
}

TEST_F(UserPlatformTest, ForceRenameWithAllAlternativesTakenFails) {
  auto renamed = platform_.ForceRename("bob", "alice", "%s-%d", 1);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().Is(ErrUserExistsWhileRename()));
  EXPECT_TRUE(platform_.IsExists("bob").value());
}

TEST_F(UserPlatformTest, CreateAndRemove) {
  const UserCtx user = MakeUser("dave", "Dave", "Active", "administrator");
  auto created = platform_.Create(user, "secret pass:word");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_THAT(accounts_.Line("etc/passwd", "dave"), HasSubstr(":Dave:"));
  const std::string shadow = accounts_.Line("etc/shadow", "dave");
  EXPECT_TRUE(shadow.starts_with("dave:$")) << shadow;
  EXPECT_TRUE(platform_.GetEnabled("dave").value());
  EXPECT_EQ(platform_.GetPrivilege("dave").value(), "administrator");

  auto again = platform_.Create(user, "x");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("'dave' already exists"));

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
    if (c.i != 0) {
      EXPECT_LE(result.size(), 20u);
    }
  }
}

TEST(SameUsernameTest, FoldsCaseByUnicode) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases{
      {"Admin", "ADMIN", true},
      {"admin", "admin ", false},
      {"J\xC3\x96RG", "j\xC3\xB6rg", true},            // JÖRG / jörg
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1", true},  // ΣΑ / σα
      {"stra\xC3\x9F" "e", "strasse", false},           // simple folding keeps ß apart from ss
      {"bob", "bo", false},
      {"\xFF", "\xFE", false},
      {"\xFF", "\xFF", true},
  };
  UserPlatform platform;
  for (const auto& c : cases) EXPECT_EQ(platform.SameUsername(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// A session of `user` whose leader is `pid`, as login writes it.
void WriteSession(const z7::testing::TempRoot& root, const std::string& user, pid_t pid) {
  std::filesystem::create_directories(root.Path("run"));
  std::ofstream out(root.Path("run/utmp"), std::ios::binary | std::ios::app);
  utmpx dead{};
  dead.ut_type = DEAD_PROCESS;
  std::strncpy(dead.ut_user, user.c_str(), sizeof dead.ut_user);
  dead.ut_pid = 1;  // never signalled: a dead record does not count
  utmpx record{};
  record.ut_type = USER_PROCESS;
  record.ut_pid = pid;
  std::strncpy(record.ut_user, user.c_str(), sizeof record.ut_user);
  std::strncpy(record.ut_line, "pts/7", sizeof record.ut_line);
  out.write(reinterpret_cast<const char*>(&dead), sizeof dead);
  out.write(reinterpret_cast<const char*>(&record), sizeof record);
}

// A child process standing in for a session leader; returns once its signal set-up is done.
pid_t StartLeader(bool ignore_hangup) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (ignore_hangup) signal(SIGHUP, SIG_IGN);
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  }
  char byte;
  (void)!read(ready[0], &byte, 1);
  close(ready[0]);
  close(ready[1]);
  return pid;
}

TEST_F(UserPlatformTest, LogoutEndsTheSessionLeader) {
  const pid_t leader = StartLeader(false);
  ASSERT_GT(leader, 0);
  WriteSession(accounts_.root(), "bob", leader);
  ASSERT_TRUE(platform_.Logout("BOB"));
  int status = 0;
  ASSERT_EQ(waitpid(leader, &status, 0), leader);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

TEST_F(UserPlatformTest, LogoutKillsALeaderThatIgnoresHangupWithoutBlocking) {
  UserPlatform platform({.logout_grace = std::chrono::milliseconds(300)});
  const pid_t leader = StartLeader(true);
  ASSERT_GT(leader, 0);
  WriteSession(accounts_.root(), "bob", leader);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform.Logout("bob"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  int status = 0;
  ASSERT_EQ(waitpid(leader, &status, 0), leader);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(UserPlatformTest, LogoutWithoutSessionSucceeds) {
  EXPECT_TRUE(platform_.Logout("bob"));  // no utmp at all
  const pid_t leader = StartLeader(false);
  WriteSession(accounts_.root(), "alice", leader);
  EXPECT_TRUE(platform_.LogoutWithoutCheck("bob"));
  int status = 0;
  EXPECT_EQ(waitpid(leader, &status, WNOHANG), 0);  // alice's session is untouched
  kill(leader, SIGKILL);
  waitpid(leader, &status, 0);
}

}  // namespace
}  // namespace z7::user::platform
