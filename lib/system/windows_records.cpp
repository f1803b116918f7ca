#include "lib/system/windows_records.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace z7::system {
namespace {

template <typename T>
T ReadAt(std::span<const uint8_t> bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;  // the records are little-endian, as is every machine Windows runs on
}

constexpr size_t kExtentsHeaderBytes = 8;
constexpr size_t kExtentBytes = 24;

constexpr uint32_t kRelationProcessorCore = 0;
constexpr size_t kRecordHeaderBytes = 8;  // the relation and the size, 32-bit each
constexpr size_t kGroupCountOffset = 30;
constexpr size_t kGroupMasksOffset = 32;
constexpr size_t kGroupAffinityBytes = 16;

constexpr size_t kShortestVolumeName = 49;
constexpr size_t kVolumeGuidOffset = 11;
constexpr size_t kGuidLength = 36;

}  // namespace

const base::Error& ErrVolumeOnNoDisk() {
  static const base::Error error("the system volume lies on no disk (no disk extent)");
  return error;
}

base::Result<uint32_t> FirstExtentDiskNumber(std::span<const uint8_t> extents) {
  if (extents.size() < sizeof(uint32_t)) {
    return base::Unexpected(
        base::Error(fmt::format("volume disk extents of {} bytes: no extent count", extents.size())));
  }
  const auto count = ReadAt<uint32_t>(extents, 0);
  if (count == 0) return base::Unexpected(ErrVolumeOnNoDisk());
  if (extents.size() < kExtentsHeaderBytes + kExtentBytes) {
    return base::Unexpected(
        base::Error(fmt::format("volume disk extents of {} bytes: {} extents announced", extents.size(), count)));
  }
  return ReadAt<uint32_t>(extents, kExtentsHeaderBytes);
}

std::string PhysicalDrivePath(uint32_t disk_number) { return fmt::format("\\\\.\\PHYSICALDRIVE{}", disk_number); }

base::Result<CoreCounts> CountProcessorCores(std::span<const uint8_t> records) {
  CoreCounts counts;
  for (size_t at = 0; at < records.size();) {
    if (records.size() - at < kRecordHeaderBytes) {
      return base::Unexpected(base::Error(fmt::format("processor record at byte {} cut short", at)));
    }
    const auto relation = ReadAt<uint32_t>(records, at);
    const auto size = ReadAt<uint32_t>(records, at + 4);
    if (size == 0) return base::Unexpected(base::Error("zero info size"));
    if (size > records.size() - at) {
      return base::Unexpected(base::Error(
          fmt::format("processor record at byte {} of {} bytes runs past the {} bytes", at, size, records.size())));
    }
    const auto record = records.subspan(at, size);
    at += size;
    if (relation != kRelationProcessorCore) continue;
    if (record.size() < kGroupMasksOffset) {
      return base::Unexpected(base::Error(fmt::format("processor-core record of {} bytes has no group count", size)));
    }
    const auto groups = ReadAt<uint16_t>(record, kGroupCountOffset);
    if (record.size() < kGroupMasksOffset + size_t{groups} * kGroupAffinityBytes) {
      return base::Unexpected(
          base::Error(fmt::format("processor-core record of {} bytes cannot hold its {} groups", size, groups)));
    }
    ++counts.physical;
    for (uint16_t g = 0; g < groups; ++g) {
      counts.logical += static_cast<uint32_t>(
          std::popcount(ReadAt<uint64_t>(record, kGroupMasksOffset + size_t{g} * kGroupAffinityBytes)));
    }
  }
  return counts;
}

std::string VolumeGuid(std::string_view volume_name) {
  if (volume_name.size() < kShortestVolumeName) return {};
  return std::string(volume_name.substr(kVolumeGuidOffset, kGuidLength));
}

}  // namespace z7::system
