// The order of collection and the prefix merge; the sources themselves are in
// collect_linux.cpp.
#include <span>

#include <fmt/format.h>

#include "lib/device_uuid/collect.h"
#include "lib/device_uuid/fnv128.h"
#include "lib/utils/machine_identity.h"

namespace z7::device_uuid {

// The 16 hash bytes are cut into groups of 4, 2, 2, 2 and 6, which in hexadecimal gives 8-4-4-4-12
// digits. With the prefix "ACME-LAB" the hashed text starts with "ACME-LAB--", followed by the
// BIOS UUID.
std::string MergeWithPrefix(std::string_view prefix, std::string_view bios_uuid) {
  if (prefix.empty()) return std::string(bios_uuid);
  const auto d = Fnv1Hash128(fmt::format("{}--{}", prefix, bios_uuid));
  const std::span<const uint8_t> b(d);
  return fmt::format("{:02x}-{:02x}-{:02x}-{:02x}-{:02x}", fmt::join(b.subspan(0, 4), ""),
                     fmt::join(b.subspan(4, 2), ""), fmt::join(b.subspan(6, 2), ""), fmt::join(b.subspan(8, 2), ""),
                     fmt::join(b.subspan(10), ""));
}

std::string mergeWithCustomPrefix(const utils::SystemRoot& root, std::string_view bios_uuid) {
  return MergeWithPrefix(utils::GetCustomBiosUUIDPrefix(root), bios_uuid);
}

base::Result<void> CollectDeviceSignature(const utils::SystemRoot& root, int version, DeviceSignature& signature) {
  // Cleared first, so that after a failure the caller's object holds only values from this run and
  // none from an earlier one.
  signature = DeviceSignature{version, {}, {}, {}};
  auto bios_uuid = GetBiosUuid(root);
  if (!bios_uuid) return base::Unexpected(bios_uuid.error());
  signature.BiosUuid = mergeWithCustomPrefix(root, *bios_uuid);
  auto disk = GetSystemVolumeDiskUuid(root);
  if (!disk) return base::Unexpected(disk.error());
  // The list gets exactly one entry, even when the disk reports no serial and the entry is an
  // empty string.
  signature.DiskUuids = {std::move(*disk)};
  auto macs = GetMacAddrs();
  if (!macs) return base::Unexpected(macs.error());
  signature.MacAddrs = std::move(*macs);
  return {};
}

}  // namespace z7::device_uuid
