// The device status: the one word, in memory and in the file device_status, that gates
// which channels, pipe actions and threads the agent runs.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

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

// The in-memory value; "init" until the file has been read.
std::string GetDeviceStatus();
// Reads device_status whole into memory; a failure leaves the in-memory value as it was.
base::Result<void> ReloadDeviceStatus();
// Writes the word as the whole file, then takes it into memory and narrows the file's
// mode to 0600; after a failed write the in-memory value is unchanged.
base::Result<void> SetDeviceStatus(std::string_view word);

}  // namespace z7::utils
