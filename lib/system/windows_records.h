// The records that the Windows inventory calls hand back, read from their bytes: the extents of
// a volume (IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS), the processor-core records of
// GetLogicalProcessorInformationEx, and a volume's name. Bytes only, so that every rule is
// tested on any platform with records built by hand.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::system {

// The disk number of the first extent of a VOLUME_DISK_EXTENTS buffer: the extent count
// (32-bit) first, the extents of 24 bytes each from byte 8, each beginning with its disk number
// (32-bit). Fails with ErrVolumeOnNoDisk without an extent, and when the buffer is shorter than
// it says.
base::Result<uint32_t> FirstExtentDiskNumber(std::span<const uint8_t> extents);
const base::Error& ErrVolumeOnNoDisk();

// "\\.\PHYSICALDRIVE<n>", the device path of disk number n as WMI's Win32_DiskDrive names it.
std::string PhysicalDrivePath(uint32_t disk_number);

struct CoreCounts {
  uint32_t physical = 0;
  uint32_t logical = 0;
};

// Counts the processor-core records (relation 0) of a SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX
// buffer: one physical core each, and as many logical processors as the set bits of its group
// masks (a group count at byte 30, the 16-byte group affinities from byte 32, a 64-bit mask
// first). Records of other relations are skipped. A record of size 0 fails with "zero info size";
// a record that runs past the buffer fails too.
base::Result<CoreCounts> CountProcessorCores(std::span<const uint8_t> records);

// The GUID of a volume name "\\?\Volume{<36 characters>}\" (49 characters): the 36 characters
// from position 11. Empty for a shorter name.
std::string VolumeGuid(std::string_view volume_name);

}  // namespace z7::system
