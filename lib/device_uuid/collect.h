// Collecting the device signature from the hardware: the BIOS UUID (merged with the
// administrator's prefix), the serial number of the disk under the root filesystem and the
// hardware addresses of the network interfaces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/device_uuid/device_signature.h"
#include "lib/utils/system_root.h"

namespace z7::device_uuid {

// The system's product UUID, lower case.
base::Result<std::string> GetBiosUuid(const utils::SystemRoot& root);

// The UUID derived from a prefix and a BIOS UUID: the FNV-1 128-bit hash of
// "<prefix>--<bios uuid>" written as a lower-case 8-4-4-4-12 UUID. An empty prefix leaves
// the BIOS UUID as it is.
std::string MergeWithPrefix(std::string_view prefix, std::string_view bios_uuid);
// MergeWithPrefix with the custom prefix configured on the system under `root`.
std::string mergeWithCustomPrefix(const utils::SystemRoot& root, std::string_view bios_uuid);

// The serial number of the physical disk holding the root filesystem.
base::Result<std::string> GetSystemVolumeDiskUuid(const utils::SystemRoot& root);

// The hardware addresses of all network interfaces that have one, in the system's order.
base::Result<std::vector<std::string>> GetMacAddrs();

// Fills `signature` source by source from the system under `root`; the first failure ends
// the collection and is returned, leaving what was collected so far in `signature`.
base::Result<void> CollectDeviceSignature(const utils::SystemRoot& root, int version, DeviceSignature& signature);

}  // namespace z7::device_uuid
