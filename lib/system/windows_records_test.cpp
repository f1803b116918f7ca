#include "lib/system/windows_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace z7::system {
namespace {

template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  if (bytes.size() < offset + sizeof value) bytes.resize(offset + sizeof value);
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

std::vector<uint8_t> Extents(uint32_t count, std::vector<uint32_t> disks) {
  std::vector<uint8_t> bytes(8);
  Put(bytes, 0, count);
  for (size_t i = 0; i < disks.size(); ++i) {
    Put(bytes, 8 + i * 24, disks[i]);
    Put(bytes, 8 + i * 24 + 8, uint64_t{1} << 20);   // starting offset
    Put(bytes, 8 + i * 24 + 16, uint64_t{1} << 30);  // length
  }
  return bytes;
}

TEST(VolumeDiskExtents, TheFirstExtentNamesTheDisk) {
  const auto extents = Extents(2, {3, 1});
  ASSERT_EQ(FirstExtentDiskNumber(extents).value(), 3u);
  EXPECT_EQ(PhysicalDrivePath(3), "\\\\.\\PHYSICALDRIVE3");
}

TEST(VolumeDiskExtents, NoExtentOrAShortBufferFails) {
  EXPECT_TRUE(FirstExtentDiskNumber(Extents(0, {})).error().Is(ErrVolumeOnNoDisk()));
  EXPECT_FALSE(FirstExtentDiskNumber(Extents(1, {})).has_value());
  EXPECT_FALSE(FirstExtentDiskNumber(std::vector<uint8_t>{1, 0}).has_value());
}

// A record of `relation` holding one group mask per entry of `masks`.
std::vector<uint8_t> Record(uint32_t relation, std::vector<uint64_t> masks) {
  std::vector<uint8_t> bytes(32 + masks.size() * 16);
  Put(bytes, 0, relation);
  Put(bytes, 30, static_cast<uint16_t>(masks.size()));
  for (size_t i = 0; i < masks.size(); ++i) Put(bytes, 32 + i * 16, masks[i]);
  Put(bytes, 4, static_cast<uint32_t>(bytes.size()));
  return bytes;
}

std::vector<uint8_t> Joined(std::vector<std::vector<uint8_t>> records) {
  std::vector<uint8_t> bytes;
  for (const auto& record : records) bytes.insert(bytes.end(), record.begin(), record.end());
  return bytes;
}

TEST(ProcessorCores, CountsCoresAndTheirLogicalProcessors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> records;
    uint32_t physical, logical;
  } cases[] = {
      {"two cores of two threads", Joined({Record(0, {0b0011}), Record(0, {0b1100})}), 2, 4},
      {"a core in two groups", Joined({Record(0, {0b1, uint64_t{1} << 63})}), 1, 2},
      {"other relations skipped", Joined({Record(2, {0xff}), Record(0, {0b1}), Record(3, {0xff})}), 1, 1},
      {"no record", {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto counts = CountProcessorCores(c.records);
    ASSERT_TRUE(counts.has_value()) << c.name << ": " << counts.error().message();
    EXPECT_EQ(counts->physical, c.physical) << c.name;
    EXPECT_EQ(counts->logical, c.logical) << c.name;
  }
}

TEST(ProcessorCores, MalformedRecordsFail) {
  auto zero_size = Joined({Record(0, {0b1}), Record(0, {0b1})});
  Put(zero_size, 48 + 4, uint32_t{0});  // the second record's size
  EXPECT_EQ(CountProcessorCores(zero_size).error().message(), "zero info size");
  auto past = Record(0, {0b1});
  Put(past, 4, uint32_t{1000});
  EXPECT_FALSE(CountProcessorCores(past).has_value());
  auto too_many_groups = Record(0, {0b1});
  Put(too_many_groups, 30, uint16_t{5});
  EXPECT_FALSE(CountProcessorCores(too_many_groups).has_value());
  EXPECT_FALSE(CountProcessorCores(std::vector<uint8_t>{0, 0, 0}).has_value());
}

TEST(VolumeName, TheGuidIsCutFromAWholeName) {
  EXPECT_EQ(VolumeGuid("\\\\?\\Volume{6b29fc40-ca47-1067-b31d-00dd010662da}\\"),
            "6b29fc40-ca47-1067-b31d-00dd010662da");
  EXPECT_EQ(VolumeGuid("\\\\?\\Volume{6b29fc40}\\"), "");
  EXPECT_EQ(VolumeGuid(""), "");
}

}  // namespace
}  // namespace z7::system
