// The inventory on Windows, asked of the system afresh each time: the computer name, the
// processor records, WMI, the firmware's SMBIOS table, the tick count and the volumes.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/base/win32.h"
#include "lib/system/log.h"
#include "lib/system/manager.h"
#include "lib/system/windows_records.h"
#include "lib/system/wmi_windows.h"

namespace z7::system {
namespace {

constexpr DWORD kRawSmbiosProvider = 0x52534D42;  // 'RSMB'
constexpr size_t kRawSmbiosHeaderBytes = 8;

// The drive that holds Windows ("C:"). A failed call still names "C:", with its error.
struct SystemDrive {
  std::string drive = "C:";
  std::optional<base::Error> error;
};

SystemDrive FindSystemDrive() {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT length = ::GetSystemWindowsDirectoryW(folder, MAX_PATH);
  if (length == 0 || length > MAX_PATH) {
    auto error = base::LastWindowsError("GetSystemWindowsDirectory");
    Log().Error("GetSystemWindowsDirectory: {}", error);
    return {.drive = "C:", .error = std::move(error)};
  }
  if (length < 2) {
    Log().Error("GetSystemWindowsDirectory: '{}' names no drive", base::ToUtf8(folder));
    return {.drive = "C:", .error = std::nullopt};
  }
  return {.drive = base::ToUtf8(std::wstring_view(folder, 2)), .error = std::nullopt};
}

// Hands each volume's name and first mount path to `visit` until it returns false. A volume
// whose mount paths cannot be read is logged and passed over.
base::Result<void> ForEachVolume(const std::function<bool(const std::string& name, const std::string& mount)>& visit) {
  wchar_t name[50] = {};
  HANDLE search = ::FindFirstVolumeW(name, static_cast<DWORD>(std::size(name)));
  if (search == INVALID_HANDLE_VALUE) return base::Unexpected(base::LastWindowsError("FindFirstVolume"));
  base::Result<void> walked;
  while (true) {
    wchar_t paths[1024] = {};
    DWORD length = 0;
    const std::string volume = base::ToUtf8(name);
    if (!::GetVolumePathNamesForVolumeNameW(name, paths, static_cast<DWORD>(std::size(paths)), &length)) {
      Log().Error("getVolumeMountPoint '{}' ({})", volume, base::LastWindowsError("GetVolumePathNamesForVolumeName"));
    } else if (!visit(volume, base::ToUtf8(paths))) {
      break;
    }
    if (!::FindNextVolumeW(search, name, static_cast<DWORD>(std::size(name)))) {
      if (const DWORD error = ::GetLastError(); error != ERROR_NO_MORE_FILES) {
        walked = base::Unexpected(base::WindowsError(error, "FindNextVolume"));
      }
      break;
    }
  }
  ::FindVolumeClose(search);
  return walked;
}

std::string ProcessorName() {
  HKEY key = nullptr;
  if (const LSTATUS opened =
          ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Hardware\\Description\\System\\CentralProcessor\\0", 0, KEY_READ, &key);
      opened != ERROR_SUCCESS) {
    Log().Warn("open CentralProcessor: {}", base::WindowsError(static_cast<DWORD>(opened), "RegOpenKeyEx"));
    return {};
  }
  wchar_t name[256] = {};
  DWORD size = sizeof name - sizeof(wchar_t);
  const LSTATUS read = ::RegGetValueW(key, nullptr, L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, name, &size);
  ::RegCloseKey(key);
  if (read != ERROR_SUCCESS) {
    Log().Warn("get ProcessorNameString: {}", base::WindowsError(static_cast<DWORD>(read), "RegGetValue"));
    return {};
  }
  return base::ToUtf8(name);
}

}  // namespace

base::Result<std::string> Manager::Hostname() const {
  wchar_t name[256] = {};
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) {
    return base::Unexpected(base::LastWindowsError("GetComputerNameEx(ComputerNamePhysicalDnsHostname)"));
  }
  return base::ToUtf8(std::wstring_view(name, size));
}

base::Result<cpuInfo> Manager::CpuInfo() const {
  cpuInfo info{.Name = ProcessorName()};
  DWORD size = 0;
  if (::GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size)) {
    return base::Unexpected(base::Error("no cpu info"));
  }
  if (const DWORD error = ::GetLastError(); error != ERROR_INSUFFICIENT_BUFFER) {
    return base::Unexpected(base::WindowsError(error, "GetLogicalProcessorInformationEx"));
  }
  std::vector<uint8_t> records(size);
  if (!::GetLogicalProcessorInformationEx(
          RelationProcessorCore, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(records.data()), &size)) {
    return base::Unexpected(base::LastWindowsError("GetLogicalProcessorInformationEx"));
  }
  auto counts = CountProcessorCores(std::span(records).first(std::min<size_t>(size, records.size())));
  if (!counts) return base::Unexpected(counts.error());
  info.PhysicalCores = counts->physical;
  info.LogicalCores = counts->logical;
  return info;
}

std::string Manager::Platform() const { return "Windows"; }

base::Result<osInfo> Manager::OsInfo() const {
  auto rows = QueryWmi({"Win32_OperatingSystem", {"Caption", "LastBootUpTime", "Version", "SystemDrive"}});
  if (!rows) return base::Unexpected(rows.error());
  if (rows->empty()) {
    Log().Error("OsInfo: no data");
    return osInfo{};
  }
  return osInfo{rows->front().at("Caption"), rows->front().at("Version")};
}

base::Result<uint64_t> Manager::Memory() const {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) {
    auto error = base::LastWindowsError("GlobalMemoryStatusEx");
    Log().Error("GlobalMemoryStatusEx: {}", error);
    return base::Unexpected(std::move(error));
  }
  return status.ullTotalPhys;
}

base::Result<HardwareIdInfo> Manager::HwIdInfo() const {
  const UINT needed = ::GetSystemFirmwareTable(kRawSmbiosProvider, 0, nullptr, 0);
  if (needed < kRawSmbiosHeaderBytes) {
    return base::Unexpected(
        base::Errorf("GetSystemFirmwareTable dry run: {}", base::LastWindowsError("GetSystemFirmwareTable")));
  }
  std::vector<uint8_t> raw(needed);
  const UINT written = ::GetSystemFirmwareTable(kRawSmbiosProvider, 0, raw.data(), needed);
  auto parsed = ParseRawSmbios(raw);
  if (written > needed || !parsed) {
    return base::Unexpected(
        base::Error(fmt::format("GetSystemFirmwareTable: buffer too small({} > {})", written, needed)));
  }
  return FindHardwareId(*parsed);
}

base::Result<int64_t> Manager::Uptime() const {
  ::SetLastError(0);
  const ULONGLONG ticks = ::GetTickCount64();
  if (const DWORD error = ::GetLastError(); error != 0)
    return base::Unexpected(base::WindowsError(error, "GetTickCount64"));
  const auto boot = std::chrono::system_clock::now() - std::chrono::milliseconds(ticks);
  return std::chrono::duration_cast<std::chrono::seconds>(boot.time_since_epoch()).count();
}

base::Result<storageInfo> Manager::StorageInfo() const {
  const SystemDrive system = FindSystemDrive();
  if (system.error) return base::Unexpected(*system.error);
  storageInfo info;
  auto walked = ForEachVolume([&](const std::string&, const std::string& mount) {
    if (!base::StartsWithFoldAscii(mount, system.drive)) return true;
    ULARGE_INTEGER total{}, total_free{};
    if (!::GetDiskFreeSpaceExW(base::ToWide(mount).c_str(), nullptr, &total, &total_free)) {
      Log().Error("GetDiskFreeSpaceEx '{}' ({})", mount, base::LastWindowsError("GetDiskFreeSpaceEx"));
      return true;
    }
    info.Total = static_cast<int64_t>(total.QuadPart);
    info.Usage = static_cast<int64_t>(total.QuadPart - total_free.QuadPart);
    return false;
  });
  if (!walked) return base::Unexpected(walked.error());
  return info;
}

base::Result<bool> Manager::IsDiskEncrypted() const {
  const SystemDrive system = FindSystemDrive();
  if (system.error) return base::Unexpected(*system.error);
  auto rows = QueryWmi({"Win32_EncryptableVolume",
                        {"ProtectionStatus"},
                        fmt::format("WHERE DriveLetter = '{}'", system.drive),
                        "\\\\.\\ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption"});
  if (!rows) {
    if (const auto* failure = rows.error().Detail<WmiFailure>(); failure && failure->code == kWmiInvalidNamespace) {
      return false;  // an edition without BitLocker
    }
    return base::Unexpected(rows.error());
  }
  if (rows->empty()) {
    Log().Info("IsDiskEncrypted: no data");
    return false;
  }
  return rows->front().at("ProtectionStatus") == "1";
}

base::Result<std::string> Manager::GetSystemVolumeUuid() const {
  const SystemDrive system = FindSystemDrive();
  if (system.error) return base::Unexpected(*system.error);
  std::string guid;
  auto walked = ForEachVolume([&](const std::string& name, const std::string& mount) {
    if (!base::StartsWithFoldAscii(mount, system.drive)) return true;
    guid = VolumeGuid(name);
    if (guid.empty()) Log().Error("DeviceID length is not 49 '{}'", name);
    return guid.empty();
  });
  if (!walked) return base::Unexpected(base::Errorf("enumVolume '{}'", walked.error()));
  if (guid.empty()) return base::Unexpected(base::Error(fmt::format("cannot find system volume '{}'", system.drive)));
  return guid;
}

}  // namespace z7::system
