#include "lib/utils/machine_identity.h"

#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include <gtest/gtest.h>

#include "test/support/temp_root.h"

namespace z7::utils {
namespace {

constexpr std::string_view kPrefixFile = "etc/Velmoran/Z7IdentityAgentCustom/CustomUUIDPrefix";

std::string LiveComputerName() {
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  std::string name(host);
  name = name.substr(0, name.find('.'));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

TEST(MachineGuidTest, MachineIdBecomesALowerCaseGuid) {
  testing::TempRoot root;
  root.Write("etc/machine-id", "0123456789ABCDEF0123456789abcdef\n");
  EXPECT_EQ(GetMachineGuid().value(), "01234567-89ab-cdef-0123-456789abcdef");

  root.Write("etc/machine-id", "not-an-id\n");
  EXPECT_FALSE(GetMachineGuid().has_value());
  std::filesystem::remove(root.Path("etc/machine-id"));
  EXPECT_FALSE(GetMachineGuid().has_value());
}

TEST(CustomPrefixTest, MissingKeyOrValueGivesEmpty) {
  testing::TempRoot root;
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "");
  std::filesystem::create_directories(root.Path("etc/Velmoran/Z7IdentityAgentCustom"));
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "");
  std::filesystem::remove(root.Path("etc/Velmoran/Z7IdentityAgentCustom"));
  root.Write("etc/Velmoran/Z7IdentityAgentCustom", "");  // not a folder: the key cannot be opened
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "");
}

TEST(CustomPrefixTest, ValuesAreExpandedOrStandForTheMachineGuid) {
  testing::TempRoot root;
  root.Write("etc/machine-id", "00112233445566778899aabbccddeeff");
  ::setenv("Z7_SITE", "berlin", 1);
  ::unsetenv("COMPUTERNAME");
  struct Case {
    std::string_view stored, prefix;
  };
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
    EXPECT_EQ(GetCustomBiosUUIDPrefix(), c.prefix) << c.stored;
  }
}

TEST(CustomPrefixTest, ComputerNameIsKnownEvenOutsideTheEnvironment) {
  testing::TempRoot root;
  root.Write(kPrefixFile, "%COMPUTERNAME%-lab");
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), LiveComputerName() + "-lab");
  ::setenv("COMPUTERNAME", "DESK7", 1);
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "DESK7-lab");
}

TEST(CustomPrefixTest, PlaceholderWithoutMachineIdGivesEmpty) {
  testing::TempRoot root;
  root.Write(kPrefixFile, "%VELMMACHINEGUID%");
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "");
}

TEST(ComputerNameTest, IsTheFirstLabelInUpperCase) {
  const std::string name = GetComputerNameString().value();
  EXPECT_EQ(name, LiveComputerName());
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('.'), std::string::npos);
  const std::u16string wide = GetComputerName().value();
  EXPECT_EQ(wide, std::u16string(name.begin(), name.end()));
}

}  // namespace
}  // namespace z7::utils
