// Signature sources on Linux: the DMI product UUID, the disk serial from sysfs or the udev
// database, and the interfaces' hardware addresses.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "lib/base/fd_io.h"
#include "lib/base/strings.h"
#include "lib/device_uuid/collect.h"
#include "lib/system/block_devices.h"
#include "lib/system/network.h"
#include "lib/utils/system_root.h"

namespace z7::device_uuid {

base::Result<std::string> GetBiosUuid(const utils::SystemRoot& root) {
  const std::string path = root.Path("sys/class/dmi/id/product_uuid");
  auto content = base::ReadWholeFile(path);
  if (!content) return base::Unexpected(content.error());
  std::string uuid(base::TrimSpace(*content));
  if (uuid.empty()) return base::Unexpected(base::Error(fmt::format("empty product UUID in '{}'", path)));
  std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::tolower(c); });
  return uuid;
}

base::Result<std::string> GetSystemVolumeDiskUuid(const utils::SystemRoot& root) {
  auto device = system::RootFilesystemDevice(root);
  if (!device) return base::Unexpected(device.error());
  auto disk = system::DiskUnder(root, *device);
  if (!disk) return base::Unexpected(disk.error());
  // sysfs pads some serials (NVMe) with spaces and ends them with a line feed, while udev
  // hands out the bare serial: both are compared trimmed so either source gives one value.
  // SCSI, SATA and NVMe disks keep the serial under device/, virtio disks beside it.
  for (std::string_view attribute : {"device/serial", "serial"}) {
    if (auto serial = system::ReadAttribute(root, *disk, attribute); serial && !serial->empty()) return *serial;
  }
  if (std::string serial = system::UdevProperty(root, *disk, "ID_SERIAL_SHORT"); !serial.empty()) return serial;
  // The disk is there but reports no serial (a virtio disk started without one): its entry
  // is empty, like a disk row without a serial number.
  return std::string();
}

base::Result<std::vector<std::string>> GetMacAddrs() {
  auto interfaces = system::ListNetInterfaces();
  if (!interfaces) return base::Unexpected(interfaces.error());
  return system::HardwareAddresses(*interfaces);
}

}  // namespace z7::device_uuid
