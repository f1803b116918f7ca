#include "lib/utils/device_status.h"

#include <sys/stat.h>

#include <mutex>

#include "lib/utils/files.h"
#include "lib/utils/log.h"

namespace z7::utils {
namespace {

struct DeviceStatus {
  std::mutex mu;  // guards the value and the file
  std::string value{status::kInit};
};

DeviceStatus& TheStatus() {
  static auto* device_status = new DeviceStatus();
  return *device_status;
}

}  // namespace

bool HandsBack(std::string_view s) {
  return s == status::kRemoved || s == status::kDeviceUuidDuplicated || s == status::kDeviceSignatureChanged;
}

bool ServesOnlyThePipe(std::string_view s) { return HandsBack(s) || s == status::kUninstalling; }

bool IsLiveInTenant(std::string_view s) {
  return s == status::kStaged || s == status::kApproved || s == status::kRestricted;
}

std::string GetDeviceStatus() {
  DeviceStatus& s = TheStatus();
  std::lock_guard lock(s.mu);
  return s.value;
}

base::Result<void> ReloadDeviceStatus() {
  DeviceStatus& s = TheStatus();
  std::lock_guard lock(s.mu);
  Log().Info("ReloadDeviceStatus");
  auto path = GetDataFolder(kDeviceStatusFile);
  if (!path) return base::Unexpected(path.error());
  auto content = base::ReadWholeFile(*path);
  if (!content) return base::Unexpected(content.error());
  s.value = std::move(*content);
  Log().Info("ReloadDeviceStatus success, deviceStatus = {}", s.value);
  return {};
}

base::Result<void> SetDeviceStatus(std::string_view word) {
  DeviceStatus& s = TheStatus();
  std::lock_guard lock(s.mu);
  Log().Info("SetDeviceStatus {}", word);
  auto path = GetDataFolder(kDeviceStatusFile);
  if (!path) return base::Unexpected(path.error());
  if (auto written = WriteFile(*path, word, kWriteWholeFile, 0644); !written) return written;
  s.value = std::string(word);
  if (::chmod(path->c_str(), 0600) != 0) Log().Error("Failed to change device_status to proper permission");
  return {};
}

}  // namespace z7::utils
