#include "lib/utils/device_status.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"
#include "test/support/test_platform.h"

namespace z7::utils {
namespace {

TEST(DeviceStatusTest, IsInitUntilReadAndFollowsTheFile) {
  testing::TempRoot root;
  root.MakeDataFolder();
  DeviceStatusHolder held{testing::DataFolderOf(root)};
  EXPECT_EQ(held.GetDeviceStatus(), "init");

  const auto missing = held.ReloadDeviceStatus();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(held.GetDeviceStatus(), "init");

  root.WriteData("device_status", "approved");
  ASSERT_OK(held.ReloadDeviceStatus());
  EXPECT_EQ(held.GetDeviceStatus(), "approved");
}

TEST(DeviceStatusTest, SetStoresTheWordPrivatelyAndKeepsMemoryOnFailure) {
  testing::TempRoot root;
  root.MakeDataFolder();
  DeviceStatusHolder held{testing::DataFolderOf(root)};
  ASSERT_OK(held.SetDeviceStatus(status::kRebootNeeded));
  const std::string path = root.DataPath("device_status");
  EXPECT_EQ(testing::ReadFile(path), "reboot_needed");
  EXPECT_EQ(held.GetDeviceStatus(), "reboot_needed");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  if (testing::kPosixFileModes) {
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // the file cannot be written any more
  EXPECT_FALSE(held.SetDeviceStatus(status::kApproved).has_value());
  EXPECT_EQ(held.GetDeviceStatus(), "reboot_needed");
}

TEST(DeviceStatusTest, MeaningOfEachWord) {
  struct Case {
    std::string_view word;
    bool hands_back, only_pipe, live;
  };
  // The last two rows pin exact, case-sensitive matching: "Approved" and the empty word belong to
  // no class. Since RunsCloudThread is the negation of ServesOnlyThePipe, such unknown words still
  // count as running the cloud thread.
  const Case cases[] = {
      {"newly_installed", false, false, false},
      {"reboot_needed", false, false, false},
      {"init", false, false, false},
      {"staged", false, false, true},
      {"approved", false, false, true},
      {"restricted", false, false, true},
      {"removed", true, true, false},
      {"uninstalling", false, true, false},
      {"device_uuid_duplicated", true, true, false},
      {"device_signature_changed", true, true, false},
      {"Approved", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HandsBack(c.word), c.hands_back) << c.word;
    EXPECT_EQ(ServesOnlyThePipe(c.word), c.only_pipe) << c.word;
    EXPECT_EQ(RunsCloudThread(c.word), !c.only_pipe) << c.word;
    EXPECT_EQ(IsLiveInTenant(c.word), c.live) << c.word;
  }
}

}  // namespace
}  // namespace z7::utils
