#include "lib/activity/events.h"

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

namespace z7::activity {
namespace {

using namespace std::chrono;

TEST(ReplaceWithArgsTest, FillsPlaceholdersInAnyOrderAndLeavesOtherBracketsAlone) {
  const std::vector<std::string> args = {"alice", "pc-1", "x"};
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"[0] on [1]", "alice on pc-1"},
      {"[1] [0] [1]", "pc-1 alice pc-1"},
      {"only [0].", "only alice."},
      {"[] [a] [ 0] [0", "[] [a] [ 0] [0"},
      {"[[0]]", "[alice]"},
      {"[002]", "x"},
      {"no placeholder", "no placeholder"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto out = replaceWithArgs(c.text, args);
    ASSERT_OK(out) << c.text;
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

TEST(ReplaceWithArgsTest, AnIndexWithoutArgumentOrTooLargeToReadFails) {
  EXPECT_EQ(replaceWithArgs("[0] [2]", {"a", "b"}).error().message(), "index out of range");
  EXPECT_EQ(replaceWithArgs("[0]", {}).error().message(), "index out of range");
  // More than a 64-bit size_t can hold, so the number itself cannot be read; this fails before the
  // index is compared with the arguments.
  EXPECT_FALSE(replaceWithArgs("[99999999999999999999999]", {"a"}).has_value());
}

// Levels just outside 0 to 2 give the empty word. Privileges match in any letter case, but only as
// whole words.
TEST(WordsTest, LevelAndPrivilegeWords) {
  EXPECT_EQ(LevelWord(0), "info");
  EXPECT_EQ(LevelWord(1), "warning");
  EXPECT_EQ(LevelWord(2), "error");
  EXPECT_EQ(LevelWord(3), "");
  EXPECT_EQ(LevelWord(-1), "");
  EXPECT_EQ(PrivilegeWord("Administrator"), "admin");
  EXPECT_EQ(PrivilegeWord("ADMINISTRATOR"), "admin");
  EXPECT_EQ(PrivilegeWord("sudo"), "admin (password required sudo)");
  EXPECT_EQ(PrivilegeWord("SuDo"), "admin (password required sudo)");
  EXPECT_EQ(PrivilegeWord("local_admin"), "general user");
  EXPECT_EQ(PrivilegeWord(""), "general user");
}

// Has ID 7, level warning and the time 03:04:05.123999999 UTC. The nanoseconds are chosen so that
// rounding instead of cutting would show as 124 milliseconds.
db::ActivityCtx Activity(std::string event, std::vector<std::string> args) {
  return {7,
          1,
          {sys_time<nanoseconds>(seconds(1704164645) + nanoseconds(123999999)), hours(2)},
          "admin",
          std::move(event),
          std::move(args)};
}

TEST(ToMessageTest, RendersLevelMillisecondsActorAndFinishedText) {
  auto message = ToMessage(Activity("user_renamed", {"bob", "robert", "PC-1"}));
  ASSERT_OK(message);
  EXPECT_EQ(message->Level, "warning");
  EXPECT_EQ(message->Timestamp, 1704164645123);
  EXPECT_EQ(message->Actor, "admin");
  EXPECT_EQ(message->Event, "bob has been renamed to robert on PC-1.");

  auto enabled = ToMessage(Activity("user_enabled", {"bob", "PC-1"}));
  ASSERT_OK(enabled);
  EXPECT_EQ(enabled->Event, "bob has been taken over by Z7 Identity successfully.");
}

TEST(ToMessageTest, UnknownKeysAndMissingArgumentsAreNotRendered) {
  EXPECT_FALSE(ToMessage(Activity("user_teleported", {"bob"})).has_value());
  // The template goes up to [2], which needs a third argument.
  EXPECT_FALSE(ToMessage(Activity("user_renamed", {"bob", "robert"})).has_value());
  EXPECT_FALSE(ToMessage(Activity("", {})).has_value());
}

TEST(ToMessageTest, EveryEventOfTheTableRendersWithEnoughArguments) {
  for (std::string_view key :
       {event::kUserEnabled, event::kUserDisabled, event::kUserRenamed, event::kUserPrivilegeChanged,
        event::kUserSignedOut, event::kAgentApproved, event::kAgentUpgraded, event::kAgentUninstalled,
        event::kUserLoginSucceeded, event::kUserLoginFailed, event::kUserCreated, event::kUserPasswordUpdated}) {
    auto message = ToMessage(Activity(std::string(key), {"a", "b", "c", "d"}));
    ASSERT_OK(message) << key;
    EXPECT_EQ(message->Event.find('['), std::string::npos) << key;
  }
}

TEST(DescribeActivityTest, NamesEveryField) {
  EXPECT_EQ(DescribeActivity(Activity("x\"y", {"a", "b"})),
            "db.ActivityCtx{ID:0x7, Level:1, LogTime:\"2024-01-02 05:04:05.123999999+02:00\", Actor:\"admin\", "
            "Event:\"x\\\"y\", DisplayArgs:[]string{\"a\", \"b\"}}");
}

}  // namespace
}  // namespace z7::activity
