// The hardware sources of the device signature on Windows wait for the inventory's Windows
// layer; each names the calls it needs.
#include "lib/base/win32.h"
#include "lib/device_uuid/collect.h"

namespace z7::device_uuid {

base::Result<std::string> GetBiosUuid(const utils::SystemRoot&) {
  return base::Unexpected(
      base::NotYetPorted("the BIOS UUID", "WMI Win32_ComputerSystemProduct.UUID or GetSystemFirmwareTable('RSMB')"));
}

base::Result<std::string> GetSystemVolumeDiskUuid(const utils::SystemRoot&) {
  return base::Unexpected(base::NotYetPorted(
      "the system disk's serial number", "IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS and WMI Win32_DiskDrive.SerialNumber"));
}

base::Result<std::vector<std::string>> GetMacAddrs() {
  return base::Unexpected(base::NotYetPorted("the network interfaces' hardware addresses", "GetAdaptersAddresses"));
}

}  // namespace z7::device_uuid
