// The device status: the one word, in memory and in the file device_status, that gates
// which channels, pipe actions and threads the agent runs.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/utils/data_folder.h"

namespace z7::utils {

namespace status {
inline constexpr std::string_view kNewlyInstalled = "newly_installed";
inline constexpr std::string_view kRebootNeeded = "reboot_needed";
inline constexpr std::string_view kInit = "init";
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kStaged = "staged";
inline constexpr std::string_view kRestricted = "restricted";
inline constexpr std::string_view kRemoved = "removed";
inline constexpr std::string_view kUninstalling = "uninstalling";
inline constexpr std::string_view kDeviceUuidDuplicated = "device_uuid_duplicated";
inline constexpr std::string_view kDeviceSignatureChanged = "device_signature_changed";
}  // namespace status

inline constexpr std::string_view kDeviceStatusFile = "device_status";

// What a status word means, decided here only.
// The device left the tenant and the PC was handed back: the cloud thread does not connect.
bool HandsBack(std::string_view status);
// Only the pipe thread runs when the service starts in this status.
bool ServesOnlyThePipe(std::string_view status);
// The cloud and sync threads run when the service starts in this status.
inline bool RunsCloudThread(std::string_view status) { return !ServesOnlyThePipe(status); }
// The status of an approved, staged or restricted device, each with its own cloud routes.
bool IsLiveInTenant(std::string_view status);
// What the agent does next in this status, as its administrator reads it.
std::string_view WhatHappensNext(std::string_view status);
// The sign-in socket offers only "set_connected": the PC was handed back or is restricted.
inline bool PipeOffersOnlySetConnected(std::string_view status) {
  return HandsBack(status) || status == status::kRestricted;
}

// The word in memory and in the file device_status of the data folder. The agent has one for
// the process (service::ProcessObjects); a test may hold its own.
// The methods keep the names the log lines show (func=ReloadDeviceStatus, ...).
class DeviceStatusHolder {
 public:
  // The status kept in `folder`.
  explicit DeviceStatusHolder(const DataFolder& folder) : path_(folder.Path(kDeviceStatusFile)) {}

  // The in-memory value; "init" until the file has been read.
  std::string GetDeviceStatus() const;
  // Reads device_status whole into memory; a failure leaves the in-memory value as it was.
  base::Result<void> ReloadDeviceStatus();
  // Writes the word as the whole file, then takes it into memory and narrows the file's
  // mode to 0600; after a failed write the in-memory value is unchanged.
  base::Result<void> SetDeviceStatus(std::string_view word);

 private:
  const std::string path_;
  mutable std::mutex mu_;  // guards the value and the file
  std::string value_{status::kInit};
};

// The device status as the packages above see it, so that a test can stage it; the default
// forwards to the holder.
class DeviceStatusStore {
 public:
  explicit DeviceStatusStore(DeviceStatusHolder& holder) : holder_(holder) {}
  virtual ~DeviceStatusStore() = default;
  virtual std::string Get() { return holder_.GetDeviceStatus(); }
  virtual base::Result<void> Set(std::string_view word) { return holder_.SetDeviceStatus(word); }

 private:
  DeviceStatusHolder& holder_;
};

}  // namespace z7::utils
