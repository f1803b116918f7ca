/*
 * Writes the files from which a simulated Linux PC is identified and inventoried. LayoutOf picks
 * the facts of one kind of root disk, and WritePc spreads them over mountinfo, sysfs and the udev
 * data, where matching device names and major:minor numbers link the entries. WriteInventory adds
 * fixed hardware and system facts that do not depend on the fixture. StoredSignature renders the
 * same fixture as JSON, so a test can set a stored identity beside the simulated machine.
 */
#include "test/support/pc_fixture.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "test/support/smbios_builder.h"

namespace z7::testing {

namespace fs = std::filesystem;

// The last path component names the device: ".../block/sda/sda1" gets the link
// sys/class/block/sda1, whose relative target stays inside the root. Adding the same name twice
// throws, because the link already exists.
void AddBlockDevice(const RootFolder& root, std::string_view device_path, std::string_view dev) {
  const std::string folder = "sys/devices/" + std::string(device_path);
  root.Write(folder + "/dev", std::string(dev) + "\n");
  const std::string name = fs::path(device_path).filename().string();
  fs::create_directories(root.Path("sys/class/block"));
  fs::create_directory_symlink("../../devices/" + std::string(device_path), root.Path("sys/class/block/" + name));
}

namespace {

// The views point at string literals, so they remain valid after LayoutOf returns.
struct DiskLayout {
  std::string_view mount_line;  // the root's line of proc/self/mountinfo
  std::string_view disk_path;   // below sys/devices
  std::string_view name;        // of the disk; its partitions are <name><n> or <name>p<n>
  // Separates a disk name ending in a digit from the partition number: nvme0n1 and 2 give
  // nvme0n1p2, while vda and 2 give vda2.
  std::string_view partition_separator;
  std::string_view major;
  // Relative to the disk's own folder, since the drivers place it differently.
  std::string_view serial_attribute;
};

DiskLayout LayoutOf(RootDisk disk) {
  switch (disk) {
    case RootDisk::kNvmeBtrfs:
      // The mount carries 0:31, an anonymous device number as btrfs uses, not the partition's
      // 259:2. Only the source /dev/nvme0n1p2 leads to the disk.
      return {"22 1 0:31 /@ / rw,relatime shared:1 - btrfs /dev/nvme0n1p2 rw,ssd,subvol=/@\n",
              "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1",
              "nvme0n1",
              "p",
              "259",
              "device/serial"};
    case RootDisk::kVirtioExt4:
      return {"22 1 254:2 / / rw,relatime shared:1 - ext4 /dev/vda2 rw\n",
              "pci0000:00/0000:00:04.0/virtio2/block/vda",
              "vda",
              "",
              "254",
              "serial"};
    // Leaves the switch for the return below, which also gives every other value a layout.
    case RootDisk::kSataExt4:
      break;
  }
  return {"22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n",
          "pci0000:00/0000:00:17.0/ata1/block/sda",
          "sda",
          "",
          "8",
          "device/serial"};
}

}  // namespace

void WritePc(const RootFolder& root, const PcFixture& pc) {
  const DiskLayout disk = LayoutOf(pc.root_disk);
  const std::string disk_path(disk.disk_path);
  root.Write("sys/class/dmi/id/product_uuid", pc.product_uuid + "\n");
  // For the SATA layout the last line reads "24 22 8:1 / /boot/efi ... /dev/sda1 rw", so partition
  // 1 is the EFI one and partition 2 holds the root.
  root.Write("proc/self/mountinfo", std::string(disk.mount_line) +
                                        "23 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
                                        "24 22 " +
                                        std::string(disk.major) + ":1 / /boot/efi rw,relatime shared:2 - vfat /dev/" +
                                        std::string(disk.name) + std::string(disk.partition_separator) + "1 rw\n");
  AddBlockDevice(root, disk_path, std::string(disk.major) + ":0");
  for (int partition : {1, 2}) {
    const std::string name = fmt::format("{}{}{}", disk.name, disk.partition_separator, partition);
    // Nested in the disk's folder, so the parent of a partition is its disk. The minor equals the
    // partition number: on major 8, partition 2 is 8:2.
    AddBlockDevice(root, disk_path + "/" + name, fmt::format("{}:{}", disk.major, partition));
    root.Write("sys/devices/" + disk_path + "/" + name + "/partition", fmt::format("{}\n", partition));
  }
  // An empty serial leaves the file out altogether, rather than writing a blank one.
  if (!pc.disk_serial.empty()) {
    root.Write("sys/devices/" + disk_path + "/" + std::string(disk.serial_attribute), pc.disk_serial + "\n");
  }
  // The btrfs layout writes a fixed file system UUID and ignores pc.root_fs_uuid. For the ext4
  // layouts an empty UUID means no udev record at all.
  if (pc.root_disk == RootDisk::kNvmeBtrfs) {
    root.Write("run/udev/data/b259:2", "E:ID_FS_TYPE=btrfs\nE:ID_FS_UUID=9b3c1f0e-5a7d-4c2b-8e6f-0d1a2b3c4d5e\n");
  } else if (!pc.root_fs_uuid.empty()) {
    root.Write(fmt::format("run/udev/data/b{}:2", disk.major),
               "E:ID_FS_TYPE=ext4\nE:ID_FS_UUID=" + pc.root_fs_uuid + "\n");
  }
}

void WriteInventory(const RootFolder& root) {
  root.Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Fixture CPU\n\nprocessor\t: 1\n");
  root.Write("sys/devices/system/cpu/online", "0-1\n");
  // Both CPUs list 0-1 as siblings, which makes one core with two threads.
  root.Write("sys/devices/system/cpu/cpu0/topology/core_cpus_list", "0-1\n");
  root.Write("sys/devices/system/cpu/cpu1/topology/core_cpus_list", "0-1\n");
  root.Write("proc/meminfo", "MemTotal:        8040656 kB\n");
  root.Write("proc/stat", "cpu  1 2 3 4\nbtime 1734220800\n");
  root.Write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  root.Write("proc/sys/kernel/osrelease", "6.1.0-28-amd64\n");
  const std::array<uint8_t, 16> uuid = {0x44, 0x45, 0x4C, 0x4C, 0x42, 0x00, 0x10, 0x35,
                                        0x80, 0x52, 0xB4, 0xC0, 0x4F, 0x4E, 0x32, 0x32};
  // The end-of-table structure has to come last, as it marks where the structures stop.
  const std::string table = SystemInformation("SN-FIXTURE", uuid) + EndOfTable();
  root.Write("sys/firmware/dmi/tables/DMI", table);
  root.Write("sys/firmware/dmi/tables/smbios_entry_point", EntryPoint3(3, 0, 0x10000));
}

// Only the UUID is lower-cased. With uuid "AB-1", serial "S1" and version 2 the result is
// {"version":2,"bios_uuid":"ab-1","disk_uuids":["S1"],"mac_addrs":null}. Nothing is escaped, so
// the values must not hold quotes or backslashes, and an empty serial still gives one empty entry.
std::string StoredSignature(const PcFixture& pc, int version) {
  std::string uuid = pc.product_uuid;
  // Taken as unsigned char because tolower is undefined for negative values other than EOF.
  std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::tolower(c); });
  return "{\"version\":" + std::to_string(version) + ",\"bios_uuid\":\"" + uuid + "\",\"disk_uuids\":[\"" +
         pc.disk_serial + "\"],\"mac_addrs\":null}";
}

}  // namespace z7::testing
