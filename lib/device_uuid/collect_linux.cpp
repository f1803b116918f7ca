// Signature sources on Linux: the DMI product UUID, the disk serial from sysfs or the udev
// database, and the interfaces' hardware addresses.
#include <system_error>

#include <fmt/format.h>

#include "lib/base/fd_io.h"
#include "lib/base/strings.h"
#include "lib/device_uuid/collect.h"
#include "lib/system/block_devices.h"
#include "lib/system/network.h"
#include "lib/utils/machine_identity.h"
#include "lib/utils/system_root.h"

namespace z7::device_uuid {

base::Result<std::string> GetBiosUuid(const utils::SystemRoot& root) {
  const std::string path = root.Path("sys/class/dmi/id/product_uuid");
  auto content = base::ReadWholeFile(path);
  if (!content && !content.error().Is(std::errc::no_such_file_or_directory)) return base::Unexpected(content.error());
  std::string uuid(content ? base::TrimSpace(*content) : std::string_view());
  if (uuid.empty()) {
    // A machine without firmware tables (a VM without DMI): the machine id stands in, which
    // stays the same across restarts as the firmware's would.
    auto machine = utils::GetMachineGuid(root);
    if (!machine) {
      return base::Unexpected(
          base::Errorf("no product UUID in '{}' and no machine id to stand in ({})", path, machine.error()));
    }
    return *machine;
  }
  return base::ToLowerAscii(uuid);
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
