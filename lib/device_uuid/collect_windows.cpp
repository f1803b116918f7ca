// Signature sources on Windows: WMI's product UUID, the serial number of the disk under the
// Windows volume (its extents, then WMI's disk drives), and the adapters' hardware addresses.
#include <windows.h>
#include <winioctl.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/base/win32.h"
#include "lib/device_uuid/collect.h"
#include "lib/system/network.h"
#include "lib/system/windows_records.h"
#include "lib/system/wmi_windows.h"

namespace z7::device_uuid {
namespace {

constexpr DWORD kExtentsBufferBytes = 4096;

// The volume part of SYSTEMROOT ("C:").
base::Result<std::string> SystemVolume() {
  const char* system_root = std::getenv("SYSTEMROOT");
  if (system_root == nullptr || std::string_view(system_root).size() < 2 || system_root[1] != ':') {
    return base::Unexpected(
        base::Error(fmt::format("SYSTEMROOT '{}' names no volume", system_root ? system_root : "")));
  }
  return std::string(system_root, 2);
}

base::Result<uint32_t> DiskNumberOf(const std::string& volume) {
  const std::wstring path = base::ToWide("\\\\?\\" + volume);
  HANDLE handle =
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return base::Unexpected(base::LastWindowsError("CreateFile \\\\?\\" + volume));
  std::vector<uint8_t> extents(kExtentsBufferBytes);
  DWORD returned = 0;
  const BOOL asked = ::DeviceIoControl(handle, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, extents.data(),
                                       kExtentsBufferBytes, &returned, nullptr);
  auto error = asked ? std::optional<base::Error>() : base::LastWindowsError("IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS");
  ::CloseHandle(handle);
  if (error) return base::Unexpected(std::move(*error));
  extents.resize(returned);
  return system::FirstExtentDiskNumber(extents);
}

// Wine's volumes lie on no disk: its extents of the Windows volume are none. Its PC then has
// one disk entry without a serial, as a disk that reports none, rather than no signature.
bool WineVolumeOnNoDisk(const base::Error& error) {
  return base::WineVersion().has_value() && error.Is(system::ErrVolumeOnNoDisk());
}

}  // namespace

base::Result<std::string> GetBiosUuid(const utils::SystemRoot&) {
  auto rows = system::QueryWmi(
      {"Win32_ComputerSystemProduct",
       {"Caption", "Description", "IdentifyingNumber", "Name", "SKUNumber", "Vendor", "Version", "UUID"}});
  if (!rows) return base::Unexpected(rows.error());
  if (rows->empty()) return base::Unexpected(base::Error("Wmi query Win32_ComputerSystemProduct return empty array"));
  return base::ToLowerAscii(rows->front().at("UUID"));
}

base::Result<std::string> GetSystemVolumeDiskUuid(const utils::SystemRoot&) {
  auto volume = SystemVolume();
  if (!volume) return base::Unexpected(volume.error());
  auto disk = DiskNumberOf(*volume);
  if (!disk && WineVolumeOnNoDisk(disk.error())) return std::string();
  if (!disk) return base::Unexpected(disk.error());
  const std::string device = system::PhysicalDrivePath(*disk);
  auto rows =
      system::QueryWmi({"Win32_DiskDrive", {"Caption", "DeviceID", "Model", "Partitions", "Size", "SerialNumber"}});
  if (!rows) return base::Unexpected(rows.error());
  for (const auto& row : *rows) {
    if (row.at("DeviceID") == device) return row.at("SerialNumber");
  }
  return base::Unexpected(base::Error(fmt::format("Cannot find disk {}", device)));
}

base::Result<std::vector<std::string>> GetMacAddrs() {
  auto interfaces = system::ListNetInterfaces();
  if (!interfaces) return base::Unexpected(interfaces.error());
  return system::HardwareAddresses(*interfaces);
}

}  // namespace z7::device_uuid
