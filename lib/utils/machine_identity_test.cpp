/*
 * Checks the machine GUID, the custom prefix and the computer name against throwaway roots whose
 * etc files each test writes itself. Environment variables belong to the whole process and are not
 * restored, so the tests that depend on COMPUTERNAME set or unset it first. Checks that need a
 * certain host name run in a child process, which leaves the machine's own name alone and reports
 * back through its exit status only.
 */
#include "lib/utils/machine_identity.h"

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::utils {
namespace {

constexpr std::string_view kPrefixFile = "etc/Velmoran/Z7IdentityAgentCustom/CustomUUIDPrefix";

// Runs `check` in a child process with a private UTS namespace named `host_name`; the child's
// exit status is the check's verdict (0 passed, 1 failed, 77 no namespace available).
void WithHostName(const char* host_name, const std::function<bool()>& check) {
  // The skip returns from this helper, not from the calling test, whose remaining lines still run.
  if (::geteuid() != 0) GTEST_SKIP() << "a UTS namespace of its own needs root";
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host_name, std::strlen(host_name)) != 0) ::_exit(77);
        ::_exit(check() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MachineGuidTest, MachineIdBecomesALowerCaseGuid) {
  testing::TempRoot process_root;
  const testing::RootFolder root(process_root.Path("pc"));  // read as given, not as the process's
  const SystemRoot system = testing::SystemRootOf(root);
  // Mixed case and a line end in one input: the id is trimmed before its length is checked, then
  // lowered.
  root.Write("etc/machine-id", "0123456789ABCDEF0123456789abcdef\n");
  EXPECT_EQ(GetMachineGuid(system).value(), "01234567-89ab-cdef-0123-456789abcdef");

  root.Write("etc/machine-id", "not-an-id\n");
  EXPECT_FALSE(GetMachineGuid(system).has_value());
  std::filesystem::remove(root.Path("etc/machine-id"));
  EXPECT_FALSE(GetMachineGuid(system).has_value());
}

TEST(CustomPrefixTest, MissingKeyOrValueGivesEmpty) {
  testing::TempRoot root;
  const SystemRoot system = testing::SystemRootOf(root);
  EXPECT_EQ(GetCustomBiosUUIDPrefix(system), "");
  std::filesystem::create_directories(root.Path("etc/Velmoran/Z7IdentityAgentCustom"));
  EXPECT_EQ(GetCustomBiosUUIDPrefix(system), "");
  std::filesystem::remove(root.Path("etc/Velmoran/Z7IdentityAgentCustom"));
  // The folder had to go first, because a file cannot be written where a folder stands. An
  // unreadable key ends in the same empty prefix as a missing one.
  root.Write("etc/Velmoran/Z7IdentityAgentCustom", "");  // not a folder: the key cannot be opened
  EXPECT_EQ(GetCustomBiosUUIDPrefix(system), "");
}

TEST(CustomPrefixTest, ValuesAreExpandedOrStandForTheMachineGuid) {
  testing::TempRoot process_root;
  const testing::RootFolder root(process_root.Path("pc"));  // read as given, not as the process's
  const SystemRoot system = testing::SystemRootOf(root);
  root.Write("etc/machine-id", "00112233445566778899aabbccddeeff");
  ::setenv("Z7_SITE", "berlin", 1);
  ::unsetenv("COMPUTERNAME");
  struct Case {
    std::string_view stored, prefix;
  };
  // The placeholder is matched in either case, with or without a line end in the file. Unknown
  // names and stray percent signs come back as stored.
  const Case cases[] = {
      {"%VELMMACHINEGUID%", "00112233-4455-6677-8899-aabbccddeeff"},
      {"%velmMachineGuid%\n", "00112233-4455-6677-8899-aabbccddeeff"},
      {"fleet-%Z7_SITE%-", "fleet-berlin-"},
      {"%z7_site%", "berlin"},  // names match regardless of case, as on Windows
      {"%UNDEFINED_Z7%-x", "%UNDEFINED_Z7%-x"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    root.Write(kPrefixFile, c.stored);
    EXPECT_EQ(GetCustomBiosUUIDPrefix(system), c.prefix) << c.stored;
  }
}

TEST(CustomPrefixTest, ComputerNameIsKnownEvenOutsideTheEnvironment) {
  testing::TempRoot root;
  const SystemRoot system = testing::SystemRootOf(root);
  root.Write(kPrefixFile, "%COMPUTERNAME%-lab");
  ::unsetenv("COMPUTERNAME");
  // With the variable unset, the name has to come from the host name, cut at its first dot and put
  // in upper case.
  WithHostName("desk9.corp.example", [&] { return GetCustomBiosUUIDPrefix(system) == "DESK9-lab"; });
  ::setenv("COMPUTERNAME", "DESK7", 1);
  // Once the variable is set, its value is used and not the host name.
  EXPECT_EQ(GetCustomBiosUUIDPrefix(system), "DESK7-lab");
}

TEST(CustomPrefixTest, PlaceholderWithoutMachineIdGivesEmpty) {
  testing::TempRoot root;
  const SystemRoot system = testing::SystemRootOf(root);
  // This root has no etc/machine-id, so the placeholder has nothing to stand for; the result is
  // empty, not the raw text.
  root.Write(kPrefixFile, "%VELMMACHINEGUID%");
  EXPECT_EQ(GetCustomBiosUUIDPrefix(system), "");
}

TEST(ComputerNameTest, IsTheFirstLabelInUpperCase) {
  WithHostName("desk7.corp.example", [] {
    // Covers the narrow and the UTF-16 form; value_or turns a failed lookup into a mismatch.
    return GetComputerNameString().value_or("") == "DESK7" && GetComputerName().value_or(u"") == u"DESK7";
  });
  WithHostName("Build-Host", [] { return GetComputerNameString().value_or("") == "BUILD-HOST"; });
}

}  // namespace
}  // namespace z7::utils
