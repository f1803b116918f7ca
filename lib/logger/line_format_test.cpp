/*
 * Checks quoting, whole lines, time stamps and function names against fixed strings. Tests that
 * format a time first choose a zone through the fixture, so the results do not depend on the
 * machine's own zone.
 */
#include "lib/logger/line_format.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "test/support/test_platform.h"

namespace z7::logger {
namespace {

using std::chrono::system_clock;

class LineFormatTest : public ::testing::Test {
 protected:
  // The C library may keep using the old zone until tzset reads TZ again, so the two calls belong
  // together.
  void SetZone(const char* tz) {
    testing::SetEnv("TZ", tz);
    ::tzset();
  }
  // Runs after a failed test too, so a chosen zone does not leak into the next one.
  void TearDown() override {
    testing::UnsetEnv("TZ");
    ::tzset();
  }
  // 2024-01-02T03:04:05Z
  const system_clock::time_point kTime = system_clock::from_time_t(1704164645);
};

TEST_F(LineFormatTest, ValuesAreBareOnlyWhenMadeOfSafeCharacters) {
  struct Case {
    std::string_view value, written;
  };
  // The NUL case gives its length of 5 explicitly, since a view made from the plain literal would
  // stop at "nul". The accented letter is valid UTF-8 and stays as it is, while the lone FF byte
  // is escaped.
  const Case cases[] = {
      {"ReloadDeviceStatus", "ReloadDeviceStatus"},
      {"a-b.c_d/e@f^g+h9", "a-b.c_d/e@f^g+h9"},
      {"two words", "\"two words\""},
      {"key=value", "\"key=value\""},
      {"file.cpp:12", "\"file.cpp:12\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"cr\r tab\t", "\"cr\\r tab\\t\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string_view("nul\0x", 5), "\"nul\\x00x\""},
      {"bell\a del\x7f", "\"bell\\a del\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"c1 \xc2\x85", "\"c1 \\u0085\""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.value), c.written) << c.value;
}

TEST_F(LineFormatTest, LineHasFieldsInOrderAndLeavesOutAnEmptyMessage) {
  SetZone("UTC");
  Entry entry{kTime,
              Level::kInfo,
              "Service start with status 'init'",
              "void z7::service::Program::run()",
              "/src/lib/service/program.cpp",
              42};
  EXPECT_EQ(FormatLine(entry),
            "time=\"2024-01-02T03:04:05Z\" level=info msg=\"Service start with status 'init'\" func=run "
            "file=\"program.cpp:42\"\n");

  entry.level = Level::kWarning;
  // An empty message drops the whole msg field, key included.
  entry.message = "";
  EXPECT_EQ(FormatLine(entry), "time=\"2024-01-02T03:04:05Z\" level=warning func=run file=\"program.cpp:42\"\n");
}

TEST_F(LineFormatTest, TimeCarriesTheLocalOffset) {
  // In a TZ value the offset is what must be added to local time to reach UTC, so "CET-1" lies
  // east: 03:04:05 becomes 04:04:05+01:00.
  SetZone("CET-1");
  EXPECT_EQ(FormatRfc3339(kTime), "2024-01-02T04:04:05+01:00");
  // Three and a half hours behind UTC moves the time back across midnight, so the date changes as
  // well.
  SetZone("NST+3:30");
  EXPECT_EQ(FormatRfc3339(kTime), "2024-01-01T23:34:05-03:30");
}

TEST_F(LineFormatTest, FunctionNameIsTheUnqualifiedName) {
  struct Case {
    std::string_view signature, name;
  };
  // The cases cover a return type with template arguments, a comma and space inside parameters, a
  // trailing const, a "[with" listing, an operator and a name with nothing to strip.
  const Case cases[] = {
      {"void z7::service::Program::run()", "run"},
      {"z7::base::Result<void> z7::utils::SetDeviceStatus(std::string_view)", "SetDeviceStatus"},
      {"static void z7::Foo::Bar(int, const std::map<int, int>&) const", "Bar"},
      {"int main()", "main"},
      {"void f(T) [with T = int]", "f"},
      {"T z7::Make<T>(int) [with T = int]", "Make"},
      {"z7::service::Program::run()::<lambda()>", "lambda"},
      {"bool z7::Key::operator==(const z7::Key&) const", "operator=="},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortFunctionName(c.signature), c.name) << c.signature;
}

}  // namespace
}  // namespace z7::logger
