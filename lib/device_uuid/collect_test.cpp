// The signature sources on fixture PCs; MAC addresses only for their shape.
#include "lib/device_uuid/collect.h"

#include <stdlib.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "test/support/pc_fixture.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::device_uuid {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDisk = "sys/devices/pci0000:00/0000:00:17.0/ata1/block/sda";

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::WritePc(root_); }
  // Looks for the part anywhere in the message, so text wrapped around an error does not fail the
  // test; a mismatch prints the whole message.
  void ExpectError(const base::Error& error, const std::string& part) {
    EXPECT_NE(error.message().find(part), std::string::npos) << error.message();
  }
  // Must stay declared before system_: members are initialised in this order, and system_ is built
  // from root_.
  testing::TempRoot root_;
  const utils::SystemRoot system_ = testing::SystemRootOf(root_);
};

// The product UUID in lower case; on a machine whose firmware has none (no DMI, or an empty
// one), its machine id, the same at every start.
TEST_F(CollectTest, BiosUuidIsTheProductUuidInLowerCaseOrElseTheMachineId) {
  EXPECT_EQ(GetBiosUuid(system_), "4c4c4544-0042-3510-8052-b4c04f4e3232");
  root_.Write("etc/machine-id", "0123456789ABCDEF0123456789abcdef\n");
  root_.Write("sys/class/dmi/id/product_uuid", " \n");
  EXPECT_EQ(GetBiosUuid(system_), "01234567-89ab-cdef-0123-456789abcdef");
  fs::remove_all(root_.Path("sys/class/dmi"));
  EXPECT_EQ(GetBiosUuid(system_), "01234567-89ab-cdef-0123-456789abcdef");
  fs::remove(root_.Path("etc/machine-id"));
  ExpectError(GetBiosUuid(system_).error(),
              "no product UUID in '" + root_.Path("sys/class/dmi/id/product_uuid") + "' and no machine id");
}

// The prefix an administrator set is the collected system's own, not the process's root's.
TEST_F(CollectTest, TheCustomPrefixIsTheCollectedSystemsOwn) {
  root_.Write("etc/Velmoran/Z7IdentityAgentCustom/CustomUUIDPrefix", "lab");
  testing::TempRoot elsewhere;  // the process's root from here on, with no prefix
  DeviceSignature signature;
  ASSERT_OK(CollectDeviceSignature(system_, 1, signature));
  EXPECT_EQ(signature.BiosUuid, MergeWithPrefix("lab", "4c4c4544-0042-3510-8052-b4c04f4e3232"));
}

TEST_F(CollectTest, DiskSerialComesFromSysfsThenFromUdev) {
  EXPECT_EQ(GetSystemVolumeDiskUuid(system_), "S4EWNX0R123456");
  root_.Write(std::string(kDisk) + "/device/serial", "  PADDED-SERIAL      \n");  // as NVMe pads it
  EXPECT_EQ(GetSystemVolumeDiskUuid(system_), "PADDED-SERIAL");

  fs::remove(root_.Path(std::string(kDisk) + "/device/serial"));
  // The udev record is named after the disk's device number, 8:0. ID_SERIAL comes first in it but
  // carries a prefix, so the short form must win whatever the order.
  root_.Write("run/udev/data/b8:0", "S:disk/by-id/ata-X\nE:ID_SERIAL=X_UDEV-SERIAL\nE:ID_SERIAL_SHORT=UDEV-SERIAL\n");
  EXPECT_EQ(GetSystemVolumeDiskUuid(system_), "UDEV-SERIAL");
}

// A virtio disk: the serial (when the machine was given one) sits beside device/, not under it.
TEST_F(CollectTest, VirtioDiskSerialWithAndWithout) {
  constexpr std::string_view kVirtio = "sys/devices/pci0000:00/0000:00:04.0/virtio2/block/vda";
  root_.Write("proc/self/mountinfo", "22 1 254:1 / / rw - ext4 /dev/vda1 rw\n");
  testing::AddBlockDevice(root_, "pci0000:00/0000:00:04.0/virtio2/block/vda", "254:0");
  testing::AddBlockDevice(root_, "pci0000:00/0000:00:04.0/virtio2/block/vda/vda1", "254:1");
  root_.Write(std::string(kVirtio) + "/vda1/partition", "1\n");
  root_.Write(std::string(kVirtio) + "/serial", "VIRTIO-7\n");
  EXPECT_EQ(GetSystemVolumeDiskUuid(system_), "VIRTIO-7");

  // Neither sysfs nor udev knows a serial: the disk is there, its entry is empty.
  fs::remove(root_.Path(std::string(kVirtio) + "/serial"));
  root_.Write("run/udev/data/b254:0", "E:ID_PATH=pci-0000:00:04.0\n");
  EXPECT_EQ(GetSystemVolumeDiskUuid(system_), "");
  DeviceSignature signature;
  ASSERT_OK(CollectDeviceSignature(system_, 1, signature));
  EXPECT_EQ(signature.DiskUuids, std::vector<std::string>{""});
}

TEST_F(CollectTest, DiskUnderAnEncryptedRootIsTheDiskOfItsPartition) {
  // The root is now the mapper device 253:0. The way to the disk leads from dm-0 through slaves/
  // to sda3, and from there to its parent sda.
  root_.Write("proc/self/mountinfo", "22 1 253:0 / / rw - ext4 /dev/mapper/root rw\n");
  testing::AddBlockDevice(root_, "pci0000:00/0000:00:17.0/ata1/block/sda/sda3", "8:3");
  testing::AddBlockDevice(root_, "virtual/block/dm-0", "253:0");
  root_.Write("sys/devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-0a1b-root\n");
  fs::create_directories(root_.Path("sys/devices/virtual/block/dm-0/slaves"));
  // The link target is counted from slaves/ itself: four steps up lead to sys/devices.
  fs::create_symlink("../../../../pci0000:00/0000:00:17.0/ata1/block/sda/sda3",
                     root_.Path("sys/devices/virtual/block/dm-0/slaves/sda3"));
  root_.Write(std::string(kDisk) + "/sda3/partition", "3\n");
  EXPECT_EQ(GetSystemVolumeDiskUuid(system_), "S4EWNX0R123456");
}

TEST_F(CollectTest, CustomPrefixReplacesTheBiosUuid) {
  root_.Write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  ::setenv("Z7_SITE", "BERLIN", 1);
  const struct {
    const char* prefix;
    std::string_view uuid;
  } cases[] = {
      {"%VELMMACHINEGUID%", "67029e01-91bb-17da-32ef-10e46255e974"},  // hashes "<machine guid>--<bios uuid>"
      {"site-%Z7_SITE%", "105cc94d-c9df-e14b-81ba-95bf7e69a148"},     // hashes "site-BERLIN--<bios uuid>"
  };
  for (const auto& c : cases) {
    root_.Write("etc/Velmoran/Z7IdentityAgentCustom/CustomUUIDPrefix", c.prefix);
    DeviceSignature signature;
    ASSERT_OK(CollectDeviceSignature(system_, 3, signature)) << c.prefix;
    EXPECT_EQ(signature.BiosUuid, c.uuid) << c.prefix;
    EXPECT_EQ(signature.Version, 3);
  }
  ::unsetenv("Z7_SITE");
}

TEST_F(CollectTest, CollectionStopsAtTheFirstFailureKeepingWhatItHas) {
  DeviceSignature signature;
  ASSERT_OK(CollectDeviceSignature(system_, 1, signature));
  EXPECT_EQ(signature.BiosUuid, "4c4c4544-0042-3510-8052-b4c04f4e3232");
  EXPECT_EQ(signature.DiskUuids, std::vector<std::string>{"S4EWNX0R123456"});
  const std::regex mac("[0-9a-f]{2}(:[0-9a-f]{2})*");
  for (const std::string& address : signature.MacAddrs) EXPECT_TRUE(std::regex_match(address, mac)) << address;

  // The root's partition is gone from sysfs: no disk can be found.
  fs::remove(root_.Path("sys/class/block/sda2"));
  auto failed = CollectDeviceSignature(system_, 1, signature);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "no block device numbered 8:2 in '" + root_.Path("sys/class/block") + "'");
  EXPECT_EQ(signature, (DeviceSignature{1, "4c4c4544-0042-3510-8052-b4c04f4e3232", {}, {}}));
}

}  // namespace
}  // namespace z7::device_uuid
