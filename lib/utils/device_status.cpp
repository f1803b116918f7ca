/*
 * Classifies status words and keeps the current word in step between memory and its file. Reload
 * and Set hold one mutex across both the file access and the memory update, so a concurrent reader
 * waits for the disk and then gets a whole word. The classifying functions are exact string
 * comparisons and touch no shared state.
 */
#include "lib/utils/device_status.h"

#include <sys/stat.h>

#include "lib/utils/files.h"
#include "lib/utils/log.h"

namespace z7::utils {

bool HandsBack(std::string_view s) {
  return s == status::kRemoved || s == status::kDeviceUuidDuplicated || s == status::kDeviceSignatureChanged;
}

bool ServesOnlyThePipe(std::string_view s) { return HandsBack(s) || s == status::kUninstalling; }

bool IsLiveInTenant(std::string_view s) {
  return s == status::kStaged || s == status::kApproved || s == status::kRestricted;
}

std::string DeviceStatusHolder::GetDeviceStatus() const {
  std::lock_guard lock(mu_);
  return value_;
}

base::Result<void> DeviceStatusHolder::ReloadDeviceStatus() {
  std::lock_guard lock(mu_);
  Log().Info("ReloadDeviceStatus");
  auto content = base::ReadWholeFile(path_);
  if (!content) return base::Unexpected(content.error());
  value_ = std::move(*content);
  Log().Info("ReloadDeviceStatus success, deviceStatus = {}", value_);
  return {};
}

base::Result<void> DeviceStatusHolder::SetDeviceStatus(std::string_view word) {
  std::lock_guard lock(mu_);
  Log().Info("SetDeviceStatus {}", word);
  if (auto written = WriteFile(path_, word, kWriteWholeFile, 0644); !written) return written;
  value_ = std::string(word);
  // The mode passed to open counts only on creation, so this also narrows a file that already
  // existed. A failure here is logged and the call still succeeds.
  if (::chmod(path_.c_str(), 0600) != 0) Log().Error("Failed to change device_status to proper permission");
  return {};
}

}  // namespace z7::utils
