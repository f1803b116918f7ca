// The text-file parsers on well-formed and malformed content.
#include "lib/system/system_text.h"

#include <gtest/gtest.h>

namespace z7::system {
namespace {

TEST(SystemText, ReadsTheValuesAsTheKernelWritesThem) {
  // The tab before the colon is trimmed from the key, and the second processor's name shows that
  // the first match wins.
  EXPECT_EQ(
      CpuModelName("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7 CPU\nflags\t: x\n"
                   "processor\t: 1\nmodel name\t: second\n"),
      "Intel(R) Core(TM) i7 CPU");
  EXPECT_EQ(CpuModelName("processor\t: 0\nCPU part\t: 0xd08\n"), "");
  EXPECT_EQ(MemTotalBytes("MemTotal:       16318480 kB\nMemFree:  1 kB\n", "m"), 16318480ull * 1024);
  // The separator here is a space, so "cpu" and "intr" are read as keys and passed over until
  // "btime".
  EXPECT_EQ(BootTime("cpu  1 2 3\nintr 5\nbtime 1734220800\nprocesses 9\n", "s"), 1734220800);
  EXPECT_EQ(CpuList("0-3,6,8-9\n", "l"), (std::vector<uint32_t>{0, 1, 2, 3, 6, 8, 9}));
  EXPECT_EQ(CpuList("0\n", "l"), (std::vector<uint32_t>{0}));
}

TEST(SystemText, OsReleaseNamesAreUnquotedAsTheShellWould) {
  EXPECT_EQ(OsPrettyName("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  // After C++ unescaping the file holds one backslash before the dollar sign, and single quotes
  // keep it.
  EXPECT_EQ(OsPrettyName("PRETTY_NAME='Single quoted \\$'\n"), "Single quoted \\$");
  // The same backslash inside double quotes is an escape and disappears.
  EXPECT_EQ(OsPrettyName("PRETTY_NAME=\"Say \\\"hi\\\" for \\$5\"\n"), "Say \"hi\" for $5");
  EXPECT_EQ(OsPrettyName("PRETTY_NAME=Bare\n"), "Bare");
  EXPECT_EQ(OsPrettyName("NAME=Debian\n"), "");
}

// The error text of a failed result; empty on success.
template <typename T>
std::string ErrorOf(const base::Result<T>& result) {
  // An input that parses by mistake gives an empty text, in which no expected message is found, so
  // its case fails.
  return result ? std::string() : result.error().message();
}

// Each expected text need only occur in the error. The overflow case is the largest uint64_t,
// which parses and is refused by the bound before the multiplication; 4000000000 likewise fits
// uint32_t and is refused by the CPU limit.
TEST(SystemText, MalformedValuesNameTheFileAndTheValue) {
  struct Case {
    const char* what;
    std::string error;
    std::string_view expected;
  } cases[] = {
      {"no MemTotal", ErrorOf(MemTotalBytes("MemFree: 1 kB\n", "/r/proc/meminfo")), "no MemTotal in '/r/proc/meminfo'"},
      {"MemTotal in pages", ErrorOf(MemTotalBytes("MemTotal: 12\n", "/m")), "malformed MemTotal in '/m': '12'"},
      {"MemTotal overflow", ErrorOf(MemTotalBytes("MemTotal: 18446744073709551615 kB\n", "/m")), "malformed MemTotal"},
      {"no btime", ErrorOf(BootTime("cpu 1\n", "/r/proc/stat")), "no btime in '/r/proc/stat'"},
      {"negative btime", ErrorOf(BootTime("btime -5\n", "/s")), "malformed btime in '/s': '-5'"},
      {"reversed range", ErrorOf(CpuList("3-1", "/o")), "malformed CPU list in '/o': '3-1'"},
      {"huge range", ErrorOf(CpuList("0-4000000000", "/o")), "malformed CPU list"},
      {"not a number", ErrorOf(CpuList("0-x", "/o")), "malformed CPU list"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.error.find(c.expected), std::string::npos) << c.what << ": '" << c.error << "'";
  }
}

}  // namespace
}  // namespace z7::system
