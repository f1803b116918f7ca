// A PC described by files under a temporary system root: its product UUID, a root
// filesystem on the second partition of a disk, and the stored signature that matches it.
#pragma once

#include <string>
#include <string_view>

#include "test/support/root_folder.h"

namespace z7::testing {

// The disk and filesystem the root lives on.
enum class RootDisk {
  kSataExt4,    // ext4 on sda2 (8:2), the serial in sda/device/serial
  kNvmeBtrfs,   // a btrfs subvolume on nvme0n1p2 (259:2): an anonymous device number in
                // mountinfo, the filesystem UUID in the udev record b259:2
  kVirtioExt4,  // ext4 on vda2 (254:2), the serial (if any) in vda/serial, none in udev
};

struct PcFixture {
  std::string product_uuid = "4C4C4544-0042-3510-8052-B4C04F4E3232";
  std::string disk_serial = "S4EWNX0R123456";  // empty: the disk reports none
  RootDisk root_disk = RootDisk::kSataExt4;
  // The root filesystem's UUID in its udev record; empty: a SATA or virtio root has no record
  // (an NVMe one always has its own).
  std::string root_fs_uuid = {};
};

// Writes the product UUID, proc/self/mountinfo and the sysfs entries of the root's disk and
// partitions (serials as sysfs writes them, with a line feed).
void WritePc(const RootFolder& root, const PcFixture& pc = {});

// Adds what the reports ask besides the disk: processors, memory, boot time, operating
// system and the firmware's system-information table (serial "SN-FIXTURE").
void WriteInventory(const RootFolder& root);

// Adds a block device as sysfs shows it: the folder sys/devices/<device_path> with its "dev"
// attribute and the link sys/class/block/<last part of device_path> pointing at it.
void AddBlockDevice(const RootFolder& root, std::string_view device_path, std::string_view dev);

// The stored signature of the fixture PC: lower-case UUID, the disk serial, no MACs (the
// live interfaces cannot be known in advance; UUID and disk alone make the PC the same).
std::string StoredSignature(const PcFixture& pc = {}, int version = 1);

}  // namespace z7::testing
