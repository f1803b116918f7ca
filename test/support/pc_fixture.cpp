#include "test/support/pc_fixture.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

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

std::string StoredSignature(const PcFixture& pc, int version) {
  std::string uuid = pc.product_uuid;
  std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::tolower(c); });
  return "{\"version\":" + std::to_string(version) + ",\"bios_uuid\":\"" + uuid + "\",\"disk_uuids\":[\"" +
         pc.disk_serial + "\"],\"mac_addrs\":null}";
}

}  // namespace z7::testing
