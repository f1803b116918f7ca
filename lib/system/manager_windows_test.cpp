// The inventory's Windows calls on the system the tests run on (wine's, in the Windows stage):
// every answer comes back and holds together. The rules over the records' bytes are tested on
// crafted records (windows_records_test.cpp, smbios_test.cpp).
#include <gtest/gtest.h>

#include <chrono>

#include "lib/system/manager.h"
#include "lib/system/wmi_windows.h"
#include "test/support/result_assertions.h"

namespace z7::system {
namespace {

const Manager& ThisPc() {
  static const Manager manager(utils::SystemRoot::FromProcess().value());
  return manager;
}

TEST(WindowsInventory, AnswersEveryQuestion) {
  EXPECT_EQ(ThisPc().Platform(), "Windows");
  EXPECT_FALSE(ThisPc().Hostname().value().empty());
  const cpuInfo cpu = ThisPc().CpuInfo().value();
  EXPECT_GE(cpu.PhysicalCores, 1u);
  EXPECT_GE(cpu.LogicalCores, cpu.PhysicalCores);
  EXPECT_FALSE(ThisPc().OsInfo().value().Name.empty());
  EXPECT_GT(ThisPc().Memory().value(), 0u);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const int64_t boot = ThisPc().Uptime().value();
  EXPECT_GT(boot, 0);
  EXPECT_LE(boot, now.count());
  const storageInfo storage = ThisPc().StorageInfo().value();
  EXPECT_GT(storage.Total, 0);
  EXPECT_LE(storage.Usage, storage.Total);
  // No BitLocker namespace (wine, editions without it) counts as not encrypted.
  EXPECT_TRUE(ThisPc().IsDiskEncrypted().has_value());
  EXPECT_TRUE(ThisPc().PrimaryIP().has_value());
  EXPECT_EQ(ThisPc().GetSystemVolumeUuid().value().size(), 36u);
}

TEST(WindowsInventory, TheFirmwareTableNamesTheUuidThatWmiReports) {
  const HardwareIdInfo hardware = ThisPc().HwIdInfo().value();
  auto rows = QueryWmi({"Win32_ComputerSystemProduct", {"UUID"}}).value();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(hardware.Uuid, rows.front().at("UUID"));
}

TEST(WmiQuery, FailuresCarryTheirCode) {
  auto missing = QueryWmi({"Win32_Nothing", {"Name"}, "", "ROOT\\NoSuchSpace"});
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().Detail<WmiFailure>(), nullptr) << missing.error().message();
  EXPECT_EQ(missing.error().Detail<WmiFailure>()->code, kWmiInvalidNamespace) << missing.error().message();
}

TEST(WmiQuery, AQueryThatTakesLongerThanItsLimitFails) {
  auto late = QueryWmi({"Win32_OperatingSystem", {"Caption"}}, std::chrono::milliseconds(0));
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().message().find("did not answer within 0 ms"), std::string::npos) << late.error().message();
}

}  // namespace
}  // namespace z7::system
