// The signature sources on the PC the tests run on (wine's, in the Windows stage): the BIOS UUID
// is WMI's and the firmware table's, the whole signature is collected, and a second collection
// gives the same signature, so an unchanged PC is never taken for another one.
#include <gtest/gtest.h>

#include <regex>

#include "lib/base/strings.h"
#include "lib/device_uuid/collect.h"
#include "lib/system/manager.h"
#include "test/support/result_assertions.h"

namespace z7::device_uuid {
namespace {

const utils::SystemRoot& Root() {
  static const utils::SystemRoot root = utils::SystemRoot::FromProcess().value();
  return root;
}

TEST(WindowsSignatureSources, TheBiosUuidIsTheFirmwaresInLowerCase) {
  auto uuid = GetBiosUuid(Root());
  ASSERT_OK(uuid);
  EXPECT_TRUE(std::regex_match(*uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << *uuid;
  auto firmware = system::Manager(Root()).HwIdInfo();
  ASSERT_OK(firmware);
  EXPECT_EQ(*uuid, base::ToLowerAscii(firmware->Uuid));
}

TEST(WindowsSignatureSources, TheSameSignatureTwice) {
  DeviceSignature first, second;
  ASSERT_OK(CollectDeviceSignature(Root(), 1, first));
  ASSERT_OK(CollectDeviceSignature(Root(), 1, second));
  EXPECT_EQ(first.DiskUuids.size(), 1u);
  for (const auto& mac : first.MacAddrs)
    EXPECT_TRUE(std::regex_match(mac, std::regex("([0-9a-f]{2}:)*[0-9a-f]{2}"))) << mac;
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace z7::device_uuid
