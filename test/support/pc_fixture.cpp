#include "test/support/pc_fixture.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "test/support/smbios_builder.h"

namespace z7::testing {

namespace fs = std::filesystem;

void AddBlockDevice(const TempRoot& root, std::string_view device_path, std::string_view dev) {
  const std::string folder = "sys/devices/" + std::string(device_path);
  root.Write(folder + "/dev", std::string(dev) + "\n");
  const std::string name = fs::path(device_path).filename().string();
  fs::create_directories(root.Path("sys/class/block"));
  fs::create_directory_symlink("../../devices/" + std::string(device_path), root.Path("sys/class/block/" + name));
}

void WritePc(const TempRoot& root, const PcFixture& pc) {
  root.Write("sys/class/dmi/id/product_uuid", pc.product_uuid + "\n");
  root.Write("proc/self/mountinfo",
             "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
             "23 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
             "24 22 8:1 / /boot/efi rw,relatime shared:2 - vfat /dev/sda1 rw\n");
  AddBlockDevice(root, "pci0000:00/0000:00:17.0/ata1/block/sda", "8:0");
  AddBlockDevice(root, "pci0000:00/0000:00:17.0/ata1/block/sda/sda1", "8:1");
  AddBlockDevice(root, "pci0000:00/0000:00:17.0/ata1/block/sda/sda2", "8:2");
  root.Write("sys/devices/pci0000:00/0000:00:17.0/ata1/block/sda/sda1/partition", "1\n");
  root.Write("sys/devices/pci0000:00/0000:00:17.0/ata1/block/sda/sda2/partition", "2\n");
  root.Write("sys/devices/pci0000:00/0000:00:17.0/ata1/block/sda/device/serial", pc.disk_serial + "\n");
}

void WriteInventory(const TempRoot& root) {
  root.Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Fixture CPU\n\nprocessor\t: 1\n");
  root.Write("sys/devices/system/cpu/online", "0-1\n");
  root.Write("sys/devices/system/cpu/cpu0/topology/core_cpus_list", "0-1\n");
  root.Write("sys/devices/system/cpu/cpu1/topology/core_cpus_list", "0-1\n");
  root.Write("proc/meminfo", "MemTotal:        8040656 kB\n");
  root.Write("proc/stat", "cpu  1 2 3 4\nbtime 1734220800\n");
  root.Write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  root.Write("proc/sys/kernel/osrelease", "6.1.0-28-amd64\n");
  const std::array<uint8_t, 16> uuid = {0x44, 0x45, 0x4C, 0x4C, 0x42, 0x00, 0x10, 0x35,
                                        0x80, 0x52, 0xB4, 0xC0, 0x4F, 0x4E, 0x32, 0x32};
  const std::string table = SystemInformation("SN-FIXTURE", uuid) + EndOfTable();
  root.Write("sys/firmware/dmi/tables/DMI", table);
  root.Write("sys/firmware/dmi/tables/smbios_entry_point", EntryPoint3(3, 0, 0x10000));
}

std::string StoredSignature(const PcFixture& pc, int version) {
  std::string uuid = pc.product_uuid;
  std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::tolower(c); });
  return "{\"version\":" + std::to_string(version) + ",\"bios_uuid\":\"" + uuid + "\",\"disk_uuids\":[\"" +
         pc.disk_serial + "\"],\"mac_addrs\":null}";
}

}  // namespace z7::testing
