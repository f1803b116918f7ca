#include "lib/utils/device_status.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test/support/temp_root.h"

namespace z7::utils {
namespace {

TEST(DeviceStatusTest, IsInitUntilReadAndFollowsTheFile) {
  testing::TempRoot root;
  root.MakeDataFolder();
  EXPECT_EQ(GetDeviceStatus(), "init");

  const auto missing = ReloadDeviceStatus();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(GetDeviceStatus(), "init");

  root.Write("var/lib/Velmoran/Z7IdentityAgent/device_status", "approved");
  ASSERT_TRUE(ReloadDeviceStatus().has_value());
  EXPECT_EQ(GetDeviceStatus(), "approved");
}

TEST(DeviceStatusTest, SetStoresTheWordPrivatelyAndKeepsMemoryOnFailure) {
  testing::TempRoot root;
  root.MakeDataFolder();
  ASSERT_TRUE(SetDeviceStatus(status::kRebootNeeded).has_value());
  const std::string path = root.DataPath("device_status");
  EXPECT_EQ(testing::ReadFile(path), "reboot_needed");
  EXPECT_EQ(GetDeviceStatus(), "reboot_needed");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // the file cannot be written any more
  EXPECT_FALSE(SetDeviceStatus(status::kApproved).has_value());
  EXPECT_EQ(GetDeviceStatus(), "reboot_needed");
}

}  // namespace
}  // namespace z7::utils
