// The start-up check across starts of the agent: unchanged, changed once, and its failures.
#include "lib/device_uuid/check.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "test/support/pc_fixture.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::device_uuid {
namespace {

// Each Check() stands for one start of the agent: it reads the signature file that the previous
// call left in the same root.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDataFolder();
    testing::WritePc(root_);
  }
  std::string StoredPath() const { return root_.DataPath("device_signature"); }
  testing::TempRoot root_;
  base::Result<bool> Check() {
    return checkDeviceSignature(testing::SystemRootOf(root_), testing::DataFolderOf(root_), current_);
  }
  CurrentSignature current_;
};

TEST_F(CheckTest, AChangedBiosUuidIsReportedOnceAndStoredWithTheOldVersion) {
  root_.WriteData("device_signature", testing::StoredSignature({}, 7));
  EXPECT_EQ(Check(), false);
  auto stored = LoadFromFile(StoredPath());
  ASSERT_OK(stored);
  EXPECT_EQ(*stored, current_.Get());
  EXPECT_EQ(stored->Version, 7);
  EXPECT_EQ(stored->BiosUuid, "4c4c4544-0042-3510-8052-b4c04f4e3232");

  root_.Write("sys/class/dmi/id/product_uuid", "00112233-4455-6677-8899-AABBCCDDEEFF\n");  // a new mainboard
  EXPECT_EQ(Check(), true);
  EXPECT_EQ(LoadFromFile(StoredPath())->BiosUuid, "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(LoadFromFile(StoredPath())->Version, 7);
  EXPECT_EQ(current_.Get().BiosUuid, "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(Check(), false);  // the next start compares with the new one
}

// The stored signature has the bare BIOS UUID, so setting the prefix is a change too: the merged
// UUID is a hash that replaces the bare one. Removing the prefix brings the bare UUID back, which
// differs from the hash stored meanwhile.
TEST_F(CheckTest, RemovingTheCustomPrefixCountsAsAChange) {
  root_.Write("etc/Velmoran/Z7IdentityAgentCustom/CustomUUIDPrefix", "ACME-LAB");
  root_.WriteData("device_signature", testing::StoredSignature());
  EXPECT_EQ(Check(), true);
  EXPECT_EQ(current_.Get().BiosUuid, "28f3d4e7-f518-dbdd-27e2-c92add2b9ecc");
  EXPECT_EQ(Check(), false);
  std::filesystem::remove_all(root_.Path("etc/Velmoran"));
  EXPECT_EQ(Check(), true);
}

TEST_F(CheckTest, MissingStoredSignatureFailsWithoutCreatingIt) {
  auto checked = Check();
  ASSERT_FALSE(checked.has_value());
  // A position of 0 means that the message begins with this text; what follows it is left open.
  EXPECT_EQ(checked.error().message().find("open " + StoredPath()), 0u) << checked.error().message();
  EXPECT_FALSE(testing::Exists(StoredPath()));
}

// Without mountinfo the root disk cannot be found. The BIOS UUID is collected before that step and
// the hardware addresses after it, so the partial signature has version 2, the UUID and two empty
// lists.
TEST_F(CheckTest, FailedCollectionKeepsTheStoredFileAndThePartialSignature) {
  const std::string stored = testing::StoredSignature({}, 2);
  root_.WriteData("device_signature", stored);
  std::filesystem::remove(root_.Path("proc/self/mountinfo"));
  auto checked = Check();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message().find("open " + root_.Path("proc/self/mountinfo")), 0u);
  EXPECT_EQ(testing::ReadFile(StoredPath()), stored);
  EXPECT_EQ(current_.Get(), (DeviceSignature{2, "4c4c4544-0042-3510-8052-b4c04f4e3232", {}, {}}));
}

}  // namespace
}  // namespace z7::device_uuid
