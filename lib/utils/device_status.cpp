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

std::string_view WhatHappensNext(std::string_view s) {
  if (s == status::kNewlyInstalled) {
    return "the agent's first start reports the PC to the cloud, then restarts by itself under systemd (started "
           "from a terminal, start it once more)";
  }
  if (s == status::kRebootNeeded) {
    return "the PC has been reported; the agent's next start begins its cloud sessions (under systemd it restarts "
           "by itself)";
  }
  if (s == status::kInit) return "the agent connects and waits for the cloud's word on this device";
  if (s == status::kApproved) return "directory users are kept in step with the PC and sign in, online and offline";
  if (s == status::kStaged) return "the cloud holds the device staged: the agent stays connected until it approves it";
  if (s == status::kRestricted) return "the cloud restricted the device: directory users cannot sign in";
  if (s == status::kUninstalling) return "the package is being removed: the agent no longer connects";
  if (HandsBack(s)) {
    return "the PC was handed back and its stores wiped: velmz7ia-setup --force binds it to a tenant again";
  }
  return "a status the agent does not know: it asks the cloud again at its next start";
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
