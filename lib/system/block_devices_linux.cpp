// Block devices on Linux. A device is found by its number in the "dev" attribute of the
// entries of sys/class/block; a partition's disk is the folder its sysfs entry resolves into,
// as the kernel lays sysfs out (sys/class/block/sda1 -> ../../devices/.../block/sda/sda1).
#include "lib/system/block_devices.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/system/mountinfo.h"
#include "lib/system/root_file.h"
#include "lib/system/system_text.h"
#include "lib/utils/system_root.h"

namespace z7::system {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClassBlock = "sys/class/block";
// Stacks of device-mapper and RAID devices are shallow; a deeper chain is a loop.
constexpr int kMaxStackDepth = 16;

std::string DevicePath(std::string_view name) { return fmt::format("{}/{}", kClassBlock, name); }

base::Result<std::vector<std::string>> ListFolder(const utils::SystemRoot& root, const std::string& relative) {
  const std::string folder = root.Path(relative);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Unexpected(base::Error::FromErrno(ec.value(), fmt::format("list {}", folder)));
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const utils::SystemRoot& root, const std::string& relative) {
  std::error_code ec;
  return fs::exists(root.Path(relative), ec);
}

base::Result<BlockDevice> FindByNumber(const utils::SystemRoot& root, std::string_view dev) {
  auto names = ListFolder(root, std::string(kClassBlock));
  if (!names) return base::Unexpected(names.error());
  for (const std::string& name : *names) {
    auto number = ReadAttribute(root, BlockDevice{name, {}}, "dev");
    if (number && *number == dev) return BlockDevice{name, std::string(dev)};
  }
  return base::Unexpected(base::Error(fmt::format("no block device numbered {} in '{}'", dev, root.Path(kClassBlock))));
}

// The devices this one is built on (sys/class/block/<name>/slaves).
base::Result<std::vector<BlockDevice>> Slaves(const utils::SystemRoot& root, const BlockDevice& device) {
  std::vector<BlockDevice> slaves;
  const std::string folder = DevicePath(device.name) + "/slaves";
  if (!Exists(root, folder)) return slaves;
  auto names = ListFolder(root, folder);
  if (!names) return base::Unexpected(names.error());
  for (const std::string& name : *names) {
    auto dev = ReadAttribute(root, BlockDevice{name, {}}, "dev");
    if (!dev) return base::Unexpected(dev.error());
    slaves.push_back(BlockDevice{name, std::move(*dev)});
  }
  return slaves;
}

base::Result<BlockDevice> PartitionParent(const utils::SystemRoot& root, const BlockDevice& partition) {
  const std::string path = root.Path(DevicePath(partition.name));
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return base::Unexpected(base::Error::FromErrno(ec.value(), fmt::format("resolve {}", path)));
  const std::string parent = resolved.parent_path().filename().string();
  auto dev = ReadAttribute(root, BlockDevice{parent, {}}, "dev");
  if (!dev) {
    return base::Unexpected(base::Errorf("partition '{}' has no disk ({})", partition.name, dev.error()));
  }
  return BlockDevice{parent, std::move(*dev)};
}

base::Result<bool> IsOnDmCrypt(const utils::SystemRoot& root, const BlockDevice& device, int depth) {
  if (depth > kMaxStackDepth) {
    return base::Unexpected(base::Error(fmt::format("block devices under '{}' nest too deep", device.name)));
  }
  const std::string uuid_attribute = DevicePath(device.name) + "/dm/uuid";
  if (Exists(root, uuid_attribute)) {
    auto uuid = ReadAttribute(root, device, "dm/uuid");
    if (!uuid) return base::Unexpected(uuid.error());
    if (uuid->starts_with("CRYPT-")) return true;
  }
  auto slaves = Slaves(root, device);
  if (!slaves) return base::Unexpected(slaves.error());
  for (const BlockDevice& slave : *slaves) {
    auto crypt = IsOnDmCrypt(root, slave, depth + 1);
    if (!crypt || *crypt) return crypt;
  }
  return false;
}

// The device a mount source such as "/dev/nvme0n1p3", "/dev/mapper/luks-1f2e" or
// "/dev/disk/by-uuid/..." names. A link under the root's dev folder is followed to its
// target's name; a device-mapper name is looked up in the "dm/name" attributes, since the
// mapping's entry in sysfs is dm-N.
base::Result<BlockDevice> DeviceNamedBy(const utils::SystemRoot& root, std::string_view source) {
  std::string name = fs::path(source).filename().string();
  std::error_code ec;
  if (const fs::path target = fs::read_symlink(root.Path(source), ec); !ec) name = target.filename().string();
  if (auto dev = ReadAttribute(root, BlockDevice{name, {}}, "dev"); dev) return BlockDevice{name, std::move(*dev)};
  if (source.starts_with("/dev/mapper/")) {
    auto names = ListFolder(root, std::string(kClassBlock));
    if (!names) return base::Unexpected(names.error());
    for (const std::string& candidate : *names) {
      auto dm_name = ReadAttribute(root, BlockDevice{candidate, {}}, "dm/name");
      if (!dm_name || *dm_name != name) continue;
      auto dev = ReadAttribute(root, BlockDevice{candidate, {}}, "dev");
      if (!dev) return base::Unexpected(dev.error());
      return BlockDevice{candidate, std::move(*dev)};
    }
  }
  return base::Unexpected(base::Error(fmt::format("no block device for '{}' in '{}'", source, root.Path(kClassBlock))));
}

}  // namespace

base::Result<std::string> ReadAttribute(const utils::SystemRoot& root, const BlockDevice& device,
                                        std::string_view attribute) {
  auto file = ReadRootFile(root, fmt::format("{}/{}", DevicePath(device.name), attribute));
  if (!file) return base::Unexpected(file.error());
  return std::string(base::TrimSpace(file->content));
}

const base::Error& ErrNotOnBlockDevice() {
  static const base::Error error("is not on a block device");
  return error;
}

base::Result<BlockDevice> RootFilesystemDevice(const utils::SystemRoot& root) {
  auto mountinfo = ReadRootFile(root, "proc/self/mountinfo");
  if (!mountinfo) return base::Unexpected(mountinfo.error());
  auto mount = RootMount(mountinfo->content, mountinfo->path);
  if (!mount) return base::Unexpected(mount.error());
  // Major 0 is an anonymous device number: tmpfs, overlay and network filesystems, but also
  // btrfs, which gives every subvolume one even on a real partition. Only the source then
  // tells whether a block device lies underneath.
  if (mount->dev.starts_with("0:")) {
    if (mount->source.starts_with("/dev/")) return DeviceNamedBy(root, mount->source);
    return base::Unexpected(base::Errorf("root filesystem '{}' ({}) in '{}' ({})", mount->source, mount->fs_type,
                                         mountinfo->path, ErrNotOnBlockDevice()));
  }
  return FindByNumber(root, mount->dev);
}

base::Result<BlockDevice> DiskUnder(const utils::SystemRoot& root, const BlockDevice& device) {
  BlockDevice current = device;
  for (int depth = 0; depth <= kMaxStackDepth; ++depth) {
    auto slaves = Slaves(root, current);
    if (!slaves) return base::Unexpected(slaves.error());
    if (!slaves->empty()) {
      current = slaves->front();
      continue;
    }
    if (Exists(root, DevicePath(current.name) + "/partition")) return PartitionParent(root, current);
    return current;
  }
  return base::Unexpected(base::Error(fmt::format("block devices under '{}' nest too deep", device.name)));
}

base::Result<bool> IsOnDmCrypt(const utils::SystemRoot& root, const BlockDevice& device) {
  return IsOnDmCrypt(root, device, 0);
}

std::string UdevProperty(const utils::SystemRoot& root, const BlockDevice& device, std::string_view key) {
  auto record = ReadRootFile(root, fmt::format("run/udev/data/b{}", device.dev));
  return record ? UdevRecordProperty(record->content, key) : std::string();
}

}  // namespace z7::system
