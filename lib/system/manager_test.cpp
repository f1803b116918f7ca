// The inventory on fixture trees under a temporary system root.
#include "lib/system/manager.h"

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "test/support/pc_fixture.h"
#include "test/support/smbios_builder.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::system {
namespace {

namespace fs = std::filesystem;

// The bytes are all different, so a changed byte order shows in the printed UUID.
constexpr std::array<uint8_t, 16> kUuid = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0xA7, 0xB8,
                                           0xC9, 0xDA, 0xEB, 0xFC, 0xAD, 0xBE, 0xCF, 0xD1};

// Looks for a part of the message, so a test can pin the cause and path without the system's error
// text; the full message is printed on failure.
void ExpectError(const base::Error& error, std::string_view part) {
  EXPECT_NE(error.message().find(part), std::string::npos) << error.message();
}

class ManagerTest : public ::testing::Test {
 protected:
  // Must be declared before manager_, whose initializer uses it; members are initialized in the
  // order of declaration.
  testing::TempRoot root_;
  Manager manager_{testing::SystemRootOf(root_)};
};

TEST_F(ManagerTest, CountsCoresAndThreadsFromTheTopology) {
  root_.Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Velmoran V7 8-Thread CPU\n\nprocessor\t: 1\n");
  root_.Write("sys/devices/system/cpu/online", "0-3\n");
  // Two cores with two threads each; the second core's threads only know the older name.
  root_.Write("sys/devices/system/cpu/cpu0/topology/core_cpus_list", "0-1\n");
  root_.Write("sys/devices/system/cpu/cpu1/topology/core_cpus_list", "0-1\n");
  root_.Write("sys/devices/system/cpu/cpu2/topology/thread_siblings_list", "2-3\n");
  root_.Write("sys/devices/system/cpu/cpu3/topology/thread_siblings_list", "2-3\n");
  auto info = manager_.CpuInfo();
  ASSERT_OK(info);
  EXPECT_EQ(info->Name, "Velmoran V7 8-Thread CPU");
  EXPECT_EQ(info->PhysicalCores, 2u);
  EXPECT_EQ(info->LogicalCores, 4u);

  fs::remove(root_.Path("proc/cpuinfo"));  // the name is optional, the counts are not
  EXPECT_EQ(manager_.CpuInfo()->Name, "");
  fs::remove(root_.Path("sys/devices/system/cpu/cpu3/topology/thread_siblings_list"));
  ASSERT_FALSE(manager_.CpuInfo().has_value());
  ExpectError(manager_.CpuInfo().error(), root_.Path("sys/devices/system/cpu/cpu3/topology/thread_siblings_list"));
}

TEST_F(ManagerTest, ReadsTheSystemIdentityFromTheFirmwareTables) {
  const std::string table = testing::SystemInformation("SN-123", kUuid) + testing::EndOfTable();
  root_.Write("sys/firmware/dmi/tables/DMI", table);
  root_.Write("sys/firmware/dmi/tables/smbios_entry_point", testing::EntryPoint3(3, 0, 0x10000));
  // From SMBIOS 2.6 on, the first three UUID fields are little-endian: A1 B2 C3 D4 prints as
  // D4C3B2A1, while the last eight bytes keep their order.
  EXPECT_EQ(manager_.HwIdInfo(), (HardwareIdInfo{"SN-123", "D4C3B2A1-F6E5-B8A7-C9DA-EBFCADBECFD1"}));
  root_.Write("sys/firmware/dmi/tables/smbios_entry_point",
              testing::EntryPoint2(2, 5, static_cast<uint16_t>(table.size())));
  // The same table under version 2.5 prints all sixteen bytes in stored order, so only the entry
  // point's version makes the difference.
  EXPECT_EQ(manager_.HwIdInfo(), (HardwareIdInfo{"SN-123", "A1B2C3D4-E5F6-A7B8-C9DA-EBFCADBECFD1"}));

  root_.Write("sys/firmware/dmi/tables/smbios_entry_point", "garbage");
  // The expected text stops inside the quoted path, which is enough to tell which folder the file
  // is in.
  ExpectError(manager_.HwIdInfo().error(), "unknown SMBIOS entry point kind in '" + root_.Path("sys/firmware"));
  // The entry point is still garbage here, yet the missing table is the error expected, because
  // both files are read first.
  fs::remove(root_.Path("sys/firmware/dmi/tables/DMI"));
  ExpectError(manager_.HwIdInfo().error(), "open " + root_.Path("sys/firmware/dmi/tables/DMI"));
}

TEST_F(ManagerTest, MemoryBootTimeAndOperatingSystem) {
  root_.Write("proc/meminfo", "MemTotal:        8040656 kB\nMemFree:  1 kB\n");
  root_.Write("proc/stat", "cpu  1 2 3 4\nbtime 1734220800\n");
  root_.Write("usr/lib/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  root_.Write("proc/sys/kernel/osrelease", "6.1.0-28-amd64\n");
  EXPECT_EQ(manager_.Memory(), 8040656ull * 1024);
  EXPECT_EQ(manager_.Uptime(), 1734220800);
  auto os = manager_.OsInfo();
  ASSERT_OK(os);
  EXPECT_EQ(os->Name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os->Version, "6.1.0-28-amd64");

  root_.Write("etc/os-release", "NAME=Custom\n");  // /etc wins; without a name there is no data
  os = manager_.OsInfo();
  ASSERT_OK(os);
  EXPECT_EQ(os->Name, "");
  EXPECT_EQ(os->Version, "");

  fs::remove(root_.Path("proc/stat"));
  ExpectError(manager_.Uptime().error(), "open " + root_.Path("proc/stat"));
}

TEST_F(ManagerTest, RootFilesystemOnAPartition) {
  testing::WritePc(root_);
  root_.Write("run/udev/data/b8:2",
              "S:disk/by-uuid/x\nE:ID_FS_TYPE=ext4\nE:ID_FS_UUID=2f1c7a52-8d0e-4b6a-9f3e-1c2d3e4f5a6b\n");
  EXPECT_EQ(manager_.GetSystemVolumeUuid(), "2f1c7a52-8d0e-4b6a-9f3e-1c2d3e4f5a6b");
  EXPECT_EQ(manager_.IsDiskEncrypted(), false);
  auto storage = manager_.StorageInfo();
  ASSERT_OK(storage);
  EXPECT_GT(storage->Total, 0);
  EXPECT_GE(storage->Usage, 0);
  EXPECT_LE(storage->Usage, storage->Total);

  // Without a udev record the by-uuid links tell.
  fs::remove(root_.Path("run/udev/data/b8:2"));
  fs::create_directories(root_.Path("dev/disk/by-uuid"));
  fs::create_symlink("../../sda1", root_.Path("dev/disk/by-uuid/AB12-CD34"));
  fs::create_symlink("../../sda2", root_.Path("dev/disk/by-uuid/0b7f6c1e-1111-2222-3333-444455556666"));
  EXPECT_EQ(manager_.GetSystemVolumeUuid(), "0b7f6c1e-1111-2222-3333-444455556666");
  fs::remove(root_.Path("dev/disk/by-uuid/0b7f6c1e-1111-2222-3333-444455556666"));
  ExpectError(manager_.GetSystemVolumeUuid().error(), "cannot find system volume UUID of '/dev/sda2'");
}

TEST_F(ManagerTest, DmCryptAnywhereUnderTheRootMeansEncrypted) {
  testing::WritePc(root_);
  // LVM (dm-1) on LUKS (dm-0) on sda3.
  root_.Write("proc/self/mountinfo", "22 1 253:1 / / rw - ext4 /dev/mapper/vg-root rw\n");
  // The tree is built by hand: a device folder for each layer, then the slaves links that join
  // them from the top down.
  testing::AddBlockDevice(root_, "pci0000:00/0000:00:17.0/ata1/block/sda/sda3", "8:3");
  testing::AddBlockDevice(root_, "virtual/block/dm-0", "253:0");
  testing::AddBlockDevice(root_, "virtual/block/dm-1", "253:1");
  root_.Write("sys/devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-0a1b2c3d4e5f-luks\n");
  root_.Write("sys/devices/virtual/block/dm-1/dm/uuid", "LVM-abcdef\n");
  fs::create_directories(root_.Path("sys/devices/virtual/block/dm-0/slaves"));
  fs::create_directories(root_.Path("sys/devices/virtual/block/dm-1/slaves"));
  // The target is relative to the slaves folder, and four levels up from there is sys/devices. The
  // link's own name, sda3, is what the walk looks up in sys/class/block.
  fs::create_symlink("../../../../pci0000:00/0000:00:17.0/ata1/block/sda/sda3",
                     root_.Path("sys/devices/virtual/block/dm-0/slaves/sda3"));
  fs::create_symlink("../../dm-0", root_.Path("sys/devices/virtual/block/dm-1/slaves/dm-0"));
  // The root is 253:1, so the walk starts at dm-1, whose uuid begins with "LVM-", and goes on to
  // its slave dm-0, where the "CRYPT-" prefix gives true.
  EXPECT_EQ(manager_.IsDiskEncrypted(), true);

  // With the prefix gone the walk passes dm-1, dm-0 and sda3 without a match, so device mapper
  // alone does not count as encryption.
  root_.Write("sys/devices/virtual/block/dm-0/dm/uuid", "LVM-other\n");
  EXPECT_EQ(manager_.IsDiskEncrypted(), false);
}

// btrfs gives the root an anonymous device number; the mount source names the partition.
TEST_F(ManagerTest, BtrfsRootIsFoundThroughItsSource) {
  testing::WritePc(root_);
  testing::AddBlockDevice(root_, "pci0000:00/0000:00:17.0/ata1/block/sda/sda3", "8:3");
  root_.Write("sys/devices/pci0000:00/0000:00:17.0/ata1/block/sda/sda3/partition", "3\n");
  testing::AddBlockDevice(root_, "virtual/block/dm-0", "253:0");
  // This attribute is what ties the name in /dev/mapper/luks-5d1e to the sysfs entry dm-0.
  root_.Write("sys/devices/virtual/block/dm-0/dm/name", "luks-5d1e\n");
  root_.Write("sys/devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-5d1e-luks-5d1e\n");
  fs::create_directories(root_.Path("sys/devices/virtual/block/dm-0/slaves"));
  fs::create_symlink("../../../../pci0000:00/0000:00:17.0/ata1/block/sda/sda3",
                     root_.Path("sys/devices/virtual/block/dm-0/slaves/sda3"));
  // The two records hold different UUIDs, so the value returned shows which device was found.
  root_.Write("run/udev/data/b8:2", "E:ID_FS_TYPE=btrfs\nE:ID_FS_UUID=b7f5e0a2-0000-4000-8000-000000000002\n");
  root_.Write("run/udev/data/b253:0", "E:ID_FS_TYPE=btrfs\nE:ID_FS_UUID=b7f5e0a2-0000-4000-8000-0000000000d0\n");

  // Both cases have device number 0:28, so only the source can tell them apart. /dev/sda2 is found
  // by its own name; luks-5d1e has no sysfs entry of that name and is found as dm-0 through
  // dm/name.
  const struct {
    const char* mountinfo;
    std::string_view uuid;
    bool encrypted;
  } cases[] = {
      {"22 1 0:28 /@ / rw,relatime shared:1 - btrfs /dev/sda2 rw,subvol=/@\n", "b7f5e0a2-0000-4000-8000-000000000002",
       false},
      // by-name lookup of the mapping, without a dev folder to follow
      {"22 1 0:28 /@ / rw - btrfs /dev/mapper/luks-5d1e rw,subvol=/@\n", "b7f5e0a2-0000-4000-8000-0000000000d0", true},
  };
  for (const auto& c : cases) {
    // One manager serves all cases, which works because each call reads mountinfo again.
    root_.Write("proc/self/mountinfo", c.mountinfo);
    EXPECT_EQ(manager_.GetSystemVolumeUuid(), c.uuid) << c.mountinfo;
    EXPECT_EQ(manager_.IsDiskEncrypted(), c.encrypted) << c.mountinfo;
  }

  // A link in the root's dev folder is followed to the device it names.
  fs::create_directories(root_.Path("dev/disk/by-label"));
  // Following the link gives the name sda2; without that step "system" would be looked up in sysfs
  // and not found.
  fs::create_symlink("../../sda2", root_.Path("dev/disk/by-label/system"));
  root_.Write("proc/self/mountinfo", "22 1 0:28 /@ / rw - btrfs /dev/disk/by-label/system rw\n");
  EXPECT_EQ(manager_.GetSystemVolumeUuid(), "b7f5e0a2-0000-4000-8000-000000000002");

  // A source that names a device sysfs does not know is an error, not "no block device".
  root_.Write("proc/self/mountinfo", "22 1 0:28 /@ / rw - btrfs /dev/nvme9n1p1 rw\n");
  auto encrypted = manager_.IsDiskEncrypted();
  // A false here would report a disk as unencrypted although its state could not be determined.
  ASSERT_FALSE(encrypted.has_value());
  ExpectError(encrypted.error(), "no block device for '/dev/nvme9n1p1' in '" + root_.Path("sys/class/block") + "'");
  // A ZFS dataset names no device: no disk, nothing encrypted, as for overlay.
  root_.Write("proc/self/mountinfo", "22 1 0:28 / / rw - zfs rpool/ROOT/debian rw\n");
  EXPECT_EQ(manager_.IsDiskEncrypted(), false);
}

TEST_F(ManagerTest, RootFilesystemFaults) {
  testing::WritePc(root_);
  root_.Write("proc/self/mountinfo", "22 1 0:31 / / rw - overlay overlay rw\n");
  EXPECT_EQ(manager_.IsDiskEncrypted(), false);  // a container: no disk, nothing encrypted
  // The same root that is simply "not encrypted" above is an error here, as there is no device to
  // take a UUID from.
  ExpectError(manager_.GetSystemVolumeUuid().error(), "root filesystem 'overlay' (overlay) in '" + root_.Path("proc"));

  // Each case must reach the caller as an error. In the last one the major number is 8, not 0, so
  // the device is sought by number and the source /dev/sdz plays no part.
  struct Case {
    const char* what;
    std::string mountinfo;
    std::string error;
  } cases[] = {
      {"cut in the middle of the root line", "23 22 0:21 / /proc rw - proc proc rw\n22 1 8:2 / / rw,rel",
       "malformed line 2 of '" + root_.Path("proc/self/mountinfo") + "'"},
      {"no root", "23 22 0:21 / /proc rw - proc proc rw\n", "no filesystem mounted on / in"},
      {"unknown device", "22 1 8:9 / / rw - ext4 /dev/sdz rw\n", "no block device numbered 8:9 in"},
  };
  for (const Case& c : cases) {
    root_.Write("proc/self/mountinfo", c.mountinfo);
    auto encrypted = manager_.IsDiskEncrypted();
    ASSERT_FALSE(encrypted.has_value()) << c.what;
    ExpectError(encrypted.error(), c.error);
  }
}

// The full host name, dots and case as they are, from a private UTS namespace (a child
// process of its own, since setting the name needs root).
TEST_F(ManagerTest, HostNameIsTheFullName) {
  // The skip returns from the test, so the platform check at its end also runs only as root.
  if (::geteuid() != 0) GTEST_SKIP() << "a UTS namespace of its own needs root";
  // The statement runs in a child process, so the host name of the test process is untouched. Exit
  // code 77 means the namespace or name could not be set and 1 that the name differs; either one
  // fails the test.
  EXPECT_EXIT(
      {
        constexpr std::string_view kName = "Desk7.corp.example";
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(kName.data(), kName.size()) != 0) ::_exit(77);
        ::_exit(manager_.Hostname().value_or("") == kName ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(manager_.Platform(), "Linux");
}

}  // namespace
}  // namespace z7::system
