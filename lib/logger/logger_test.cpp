/*
 * Checks the logging package from its text helpers up to files on disk: line-feed conversion,
 * level parsing, the budget of lines per second, routing to log files and the standard-error file.
 * The file tests share a fixture that gives each of them its own temporary data folder. The
 * loggers they create stay registered for the rest of the process, though, so a later test's reset
 * reaches them too; the tests use different component names. A reset has to come before the
 * entries whose file or level is then checked.
 */
#include "lib/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <source_location>
#include <string>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/logger/crlf.h"
#include "lib/logger/component_levels.h"
#include "lib/logger/error_report.h"
#include "lib/logger/line_budget.h"
#include "lib/logger/stderr_file.h"
#include "test/support/temp_root.h"
#include "test/support/test_platform.h"

namespace z7::logger {
namespace {

using testing::ReadFile;

TEST(ToCRLFTest, EveryLineFeedBecomesCarriageReturnLineFeed) {
  EXPECT_EQ(ToCRLF("a\nb\n"), "a\r\nb\r\n");
  // The conversion does not look at what precedes a line feed, so text that already has CR LF
  // gains a second carriage return.
  EXPECT_EQ(ToCRLF("already\r\n"), "already\r\r\n");
  EXPECT_EQ(ToCRLF("none"), "none");
  EXPECT_EQ(ToCRLF(""), "");
}

TEST(ComponentLevelsTest, OnlyExactNameEqualsIntegerLinesCount) {
  // Spaces around the equals sign, a trailing carriage return, a second equals sign and a value
  // that is no number each make a line count for nothing. The last line needs no line feed to be
  // read.
  const auto levels = ParseComponentLevels(
      "lib_db=5\n"
      "lib_ipc = 6\n"
      "lib_crypto=6\r\n"
      "lib_user=1=2\n"
      "\n"
      "lib_system=+3\n"
      "lib_handler=x\n"
      "lib_service=2\n"
      "lib_service=7\n"
      "=1");
  // A repeated name keeps its last value, so lib_service ends at 7 and not 2. An explicit plus
  // sign is accepted, and an empty name is a valid key.
  const std::map<std::string, int> expected = {{"lib_db", 5}, {"lib_system", 3}, {"lib_service", 7}, {"", 1}};
  EXPECT_EQ(levels, expected);
}

TEST(ComponentLevelsTest, WholeIntegerParsing) {
  struct Case {
    std::string_view text;
    bool ok;
    long long value;
  };
  // The whole text must be the number: a trailing line feed or a leading space is enough to fail
  // it. The twenty nines exceed the largest long long, 9223372036854775807, and must fail rather
  // than wrap or clamp.
  for (const Case c : {Case{"3600", true, 3600}, Case{"-5", true, -5}, Case{"+5", true, 5}, Case{"3600\n", false, 0},
                       Case{" 1", false, 0}, Case{"", false, 0}, Case{"+", false, 0}, Case{"+-1", false, 0},
                       Case{"1e3", false, 0}, Case{"99999999999999999999", false, 0}}) {
    long long value = 0;
    EXPECT_EQ(ParseWholeInt(c.text, value), c.ok) << c.text;
    // The output is compared only after a success; what a failed parse leaves in it is not part of
    // the contract tested here.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

// The same line is written a few times a second and one place a few more, whatever its texts;
// what is left out is counted and told with the next line written; other places and other
// texts of the same place are not charged for a flood of one line.
TEST(LineBudgetTest, TheSameLineAndOnePlaceWriteTheirBudgetOfASecond) {
  LineBudget budget({.same_line = 3, .one_place = 5});
  // The two locations differ only in their line, which is enough to make them two places for the
  // budget.
  const auto flooding = std::source_location::current();
  const auto other = std::source_location::current();
  const auto t0 = LineBudget::Clock::time_point(std::chrono::hours(1));
  int written = 0;
  // All ten attempts fall within 9 ms of one second, so the first three are written and seven are
  // left out.
  for (int i = 0; i < 10; ++i) written += budget.Take(flooding, "same", t0 + std::chrono::milliseconds(i)).write;
  EXPECT_EQ(written, 3);
  EXPECT_TRUE(budget.Take(other, "same", t0).write) << "another place paid for the flood";
  EXPECT_TRUE(budget.Take(flooding, "another text", t0).write) << "another text of the place paid for the flood";
  // The place's own budget: 3 + 1 written, one more to go.
  EXPECT_TRUE(budget.Take(flooding, "a third text", t0).write);
  // The place has now written five lines, three of "same" and two other texts, so even a text
  // never seen before is refused.
  EXPECT_FALSE(budget.Take(flooding, "a fourth text", t0).write);
  const auto next = budget.Take(flooding, "same", t0 + std::chrono::seconds(1));
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.left_out_before, 8u) << "7 of the same line and 1 of the place";
  EXPECT_EQ(budget.Take(flooding, "same", t0 + std::chrono::seconds(1)).left_out_before, 0u) << "told twice";
}

// Gathers everything a logger writes in one string, so that a test can search it without a file.
class CapturingSink : public Sink {
 public:
  void Write(std::string_view line) override { text += line; }
  std::string text;
};

TEST(LineBudgetTest, AFloodOfOneMessageCannotFillTheLog) {
  auto sink = std::make_shared<CapturingSink>();
  Logger log(sink);
  log.Info("before the flood");
  // The argument alternates between 0 and 1, so one place floods with two texts and each has its
  // own budget for the same line.
  for (int i = 0; i < 1000; ++i) log.Warn("flood {}", i % 2);
  log.Info("after the flood");
  size_t lines = 0;
  // Only entries whose message starts with "flood " are counted, which excludes the two framing
  // entries. The bound after the loop is two texts times two seconds times the limit for one line.
  for (size_t at = 0; (at = sink->text.find("msg=\"flood ", at)) != std::string::npos; ++at) ++lines;
  // A slow machine may have started a second second within the loop.
  EXPECT_LE(lines, 2u * 2 * LineBudgetLimits{}.same_line);
  EXPECT_NE(sink->text.find("before the flood"), std::string::npos);
  EXPECT_NE(sink->text.find("after the flood"), std::string::npos);
}

class LoggerFileTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.MakeDataFolder(); }
  std::string LogPath() const { return root_.DataPath("log/service.log"); }
  std::string LevelPath() const { return root_.DataPath("component.debug"); }
  testing::TempRoot root_;
};

TEST_F(LoggerFileTest, ComponentDebugSetsLevelsAndLinesLandInTheLogWithCRLF) {
  Logger& db = NewWithPath("lib_db", "");
  Logger& ipc = NewWithPath("lib_ipc", "");
  Logger& crypto = NewWithPath("lib_crypto", "");
  // Only the first line is well formed. The spaces in the second and the carriage return in the
  // third make them invalid, so those two loggers must stay at info.
  root_.WriteData("component.debug", "lib_db=5\nlib_ipc = 5\nlib_crypto=5\r\n");
  ResetLogPathAndLogLevel(LogPath(), LevelPath());

  db.Debug("db debug {}", 1);
  ipc.Debug("ipc debug");
  crypto.Debug("crypto debug");
  // The line feed inside the message must come out escaped, or this one entry would span two lines
  // of the log.
  ipc.Info("two\nlines");
  Logger& late = NewWithPath("lib_late", "");  // created after the reset: same file, level info
  late.Info("late info");
  late.Debug("late debug");

  const std::string log = ReadFile(LogPath());
  EXPECT_NE(log.find("level=debug msg=\"db debug 1\" func=TestBody"), std::string::npos) << log;
  EXPECT_EQ(log.find("ipc debug"), std::string::npos);
  EXPECT_EQ(log.find("crypto debug"), std::string::npos);
  EXPECT_NE(log.find("msg=\"two\\nlines\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"late info\""), std::string::npos);
  EXPECT_EQ(log.find("late debug"), std::string::npos);

  // The loop below cuts at each line feed, so the carriage return is still at the end of the piece
  // and the pattern has to match it.
  const std::regex line(R"(time="[^"]+" level=(debug|info) msg="[^"]*" func=TestBody file="logger_test\.cpp:\d+"\r)");
  size_t lines = 0;
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    EXPECT_TRUE(std::regex_match(log.substr(start, end - start), line)) << log.substr(start, end - start);
  }
  // The three are the lib_db debug entry, the two-line message and the late info entry; the other
  // three debug entries are filtered out.
  EXPECT_EQ(lines, 3u);
}

TEST_F(LoggerFileTest, MissingComponentDebugLeavesEveryoneAtInfoAndErrorsArmTheLatch) {
  Logger& log = NewWithPath("lib_utils", "");
  // Starts above the default, so that the check after the reset proves the level was really set
  // back and not merely left alone.
  log.SetLevel(6);
  ResetLogPathAndLogLevel(LogPath(), LevelPath());
  EXPECT_EQ(log.level(), kDefaultLevel);

  SetLastErrorSent(std::chrono::system_clock::now());
  // The warning has to be checked before the error is logged, since the error raises the very flag
  // that must still be down here.
  log.Warn("only a warning");
  EXPECT_FALSE(ErrorReports().HasUnreportedError());
  log.Error("broken: {}", "disk");
  EXPECT_TRUE(ErrorReports().HasUnreportedError());
  EXPECT_NE(ReadFile(LogPath()).find("level=error msg=\"broken: disk\""), std::string::npos);
}

// A later reset moves every logger to its file, but one made with a file of its own.
TEST_F(LoggerFileTest, EachResetMovesTheLoggersToItsFile) {
  Logger& follows = NewWithPath("lib_follows", "");
  Logger& own = NewWithPath("lib_own", root_.DataPath("own.log"));
  // The first reset gives the following logger a file to leave; the second must move it on, while
  // the logger with its own path ignores both.
  ResetLogPathAndLogLevel(root_.DataPath("first.log"), LevelPath());
  ResetLogPathAndLogLevel(LogPath(), LevelPath());
  follows.Info("after the second reset");
  own.Info("in its own file");
  EXPECT_NE(ReadFile(LogPath()).find("after the second reset"), std::string::npos);
  EXPECT_EQ(ReadFile(root_.DataPath("first.log")).find("after the second reset"), std::string::npos);
  EXPECT_NE(ReadFile(root_.DataPath("own.log")).find("in its own file"), std::string::npos);
}

TEST_F(LoggerFileTest, StandardErrorFileGetsTheBannerAndTheProcessOwnStandardError) {
  const std::string path = root_.DataPath("log/stderr.txt");
  root_.WriteData("log/stderr.txt", "earlier run\n");
  // InitStdErrFile replaces descriptor 2 for the whole process, so a duplicate is kept to put the
  // old one back before the checks.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_OK(InitStdErrFile(path));
  ::write(STDERR_FILENO, "fault report\n", 13);
  WriteStderrFile("Failed to open log at 'x'");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  const std::string content = ReadFile(path);
  // The earlier content must survive, because the file is appended to. The raw write keeps its
  // bare line feed, while WriteStderrFile adds CR LF. The fraction is optional because a time on a
  // whole second prints none.
  const std::regex expected(
      "earlier run\n\n\nInit at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d+)? [+-]\\d{4} \\S+\n\r\n"
      "fault report\nFailed to open log at 'x'\r\n");
  EXPECT_TRUE(std::regex_match(content, expected)) << content;
}

// In a child process of its own (a death test): standard error closed, as a careless parent
// may start the service.
TEST_F(LoggerFileTest, StandardErrorFileTakesAClosedDescriptorTwoAndKeepsIt) {
#ifdef _WIN32
  GTEST_SKIP() << "a death test on Windows runs the whole test again in a new process, with a root of its own";
#endif
  const std::string path = root_.DataPath("log/stderr.txt");
  // With descriptor 2 closed, the next open may itself be given number 2, and closing it after the
  // redirection would lose standard error again. The child exits with 2 when the set-up fails, 3
  // when the write fails and 0 when all six bytes went out.
  EXPECT_EXIT(
      {
        ::close(STDERR_FILENO);
        if (!InitStdErrFile(path)) ::_exit(2);
        ::_exit(::write(STDERR_FILENO, "after\n", 6) == 6 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(ReadFile(path).ends_with("\r\nafter\n")) << ReadFile(path);
}

TEST_F(LoggerFileTest, InitFailsForAnUnopenablePath) {
  // The parent folders do not exist, and the set-up must report that instead of creating them.
  const auto result = InitStdErrFile(root_.Path("no/such/folder/stderr.txt"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(std::errc::no_such_file_or_directory));
}

TEST(StderrFileTest, BannerTimeTrimsTheFractionAndNamesTheZone) {
  // In a POSIX zone text the sign counts westwards, so CET-1 lies one hour east of UTC, and
  // 03:04:05 UTC prints as 04:04:05 +0100.
  testing::SetEnv("TZ", "CET-1");
  ::tzset();
  const auto time = std::chrono::system_clock::from_time_t(1704164645) + std::chrono::microseconds(123400);
  // The 123400 microseconds print as .1234 with the trailing zeros dropped; the whole second below
  // loses the point as well.
  EXPECT_EQ(BannerTime(time), "2024-01-02 04:04:05.1234 +0100 CET");
  EXPECT_EQ(BannerTime(std::chrono::system_clock::from_time_t(1704164645)), "2024-01-02 04:04:05 +0100 CET");
}

}  // namespace
}  // namespace z7::logger
