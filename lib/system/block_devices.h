// The block devices under the root filesystem, from sysfs (sys/class/block) and the udev
// database (run/udev/data), all read under the system root each function is given.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::system {

struct BlockDevice {
  std::string name;  // "sda1", "nvme0n1", "dm-0"
  std::string dev;   // "major:minor"
};

// The error of a root filesystem that is on no block device (tmpfs, overlay, network).
const base::Error& ErrNotOnBlockDevice();

// The device holding the root filesystem (from proc/self/mountinfo).
base::Result<BlockDevice> RootFilesystemDevice(const utils::SystemRoot& root);

// The physical disk under a device: down through the devices it is built on (device mapper,
// RAID) and from a partition to its disk.
base::Result<BlockDevice> DiskUnder(const utils::SystemRoot& root, const BlockDevice& device);

// True when the device or one it is built on is a dm-crypt mapping.
base::Result<bool> IsOnDmCrypt(const utils::SystemRoot& root, const BlockDevice& device);

// A property ("E:KEY=value" line) of the device in the udev database; empty when the
// database has no such record or property.
std::string UdevProperty(const utils::SystemRoot& root, const BlockDevice& device, std::string_view key);

// A one-line sysfs attribute of the device ("device/serial"), without surrounding white
// space; the error names the path.
base::Result<std::string> ReadAttribute(const utils::SystemRoot& root, const BlockDevice& device,
                                        std::string_view attribute);

}  // namespace z7::system
