// The SMBIOS reader on tables built here: the UUID text rules, the serial number, the walk
// and hostile tables.
#include "lib/system/smbios.h"

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "test/support/smbios_builder.h"

namespace z7::system {
namespace {

using testing::EndOfTable;
using testing::RawSmbios;
using testing::SmbiosStructure;
using testing::SystemInformation;

// All sixteen bytes differ, so any misplaced byte shows in the text.
constexpr std::array<uint8_t, 16> kExampleUuid = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0xA7, 0xB8,
                                                  0xC9, 0xDA, 0xEB, 0xFC, 0xAD, 0xBE, 0xCF, 0xD1};
constexpr std::string_view kSwapped = "D4C3B2A1-F6E5-B8A7-C9DA-EBFCADBECFD1";
constexpr std::string_view kStored = "A1B2C3D4-E5F6-A7B8-C9DA-EBFCADBECFD1";

// The span borrows the string. A temporary may be passed only if the span is not used after the
// full expression.
std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A table as firmware lays it out: BIOS information first, then the system, then the end.
std::string Table(std::string_view serial, const std::array<uint8_t, 16>& uuid = kExampleUuid) {
  // The BIOS structure stands in front, so the system structure is reached only if the walk steps
  // correctly over a set of three strings.
  return SmbiosStructure(0, std::string(14, '\x01'), {"Velmoran BIOS", "1.2.3", "01/02/2024"}) +
         SystemInformation(serial, uuid) + EndOfTable();
}

HardwareIdInfo FromRaw(const std::string& raw) {
  auto parsed = ParseRawSmbios(Bytes(raw));
  EXPECT_OK(parsed);
  return parsed ? FindHardwareId(*parsed) : HardwareIdInfo{};
}

TEST(UuidText, FollowsTheVersionAndTheSpecialValues) {
  std::array<uint8_t, 16> zeros{}, ones{}, mixed{};
  ones.fill(0xFF);
  // A near miss for "Not settable": only the first and last bytes differ from 0xFF, so a test that
  // skipped either end could be fooled.
  mixed.fill(0xFF);
  mixed[0] = 0x00;
  mixed[15] = 0x12;
  // 2.6 and 2.5 stand on either side of the byte order change. 1.9 shows that the minor version
  // counts only within major 2: 9 is above 6, yet the bytes stay as stored.
  struct Case {
    std::array<uint8_t, 16> bytes;
    uint8_t major, minor;
    std::string_view text;
  } cases[] = {
      {kExampleUuid, 3, 0, kSwapped},
      {kExampleUuid, 2, 6, kSwapped},
      {kExampleUuid, 2, 5, kStored},
      {kExampleUuid, 1, 9, kStored},
      {zeros, 3, 0, "Not present"},
      {ones, 2, 5, "Not settable"},
      {mixed, 2, 5, "00FFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFF12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UuidText(c.bytes, c.major, c.minor), c.text) << int(c.major) << "." << int(c.minor);
  }
}

TEST(FindHardwareId, ReadsTheSystemStructureOfTablesOfBothLayouts) {
  // The same table layout is read under two versions; the UUID text changes with the version, the
  // serial number does not.
  EXPECT_EQ(FromRaw(RawSmbios(3, 0, Table("SN-30"))), (HardwareIdInfo{"SN-30", std::string(kSwapped)}));
  EXPECT_EQ(FromRaw(RawSmbios(2, 5, Table("SN-25"))), (HardwareIdInfo{"SN-25", std::string(kStored)}));
}

TEST(FindHardwareId, EmptyFieldsWithoutASystemStructureOrSerial) {
  EXPECT_EQ(FromRaw(RawSmbios(3, 0, EndOfTable())), HardwareIdInfo{});
  // String number 0 means "no serial number".
  std::string no_serial = SystemInformation("unused", kExampleUuid);
  // Byte 7 is the serial number's string number, so the text "unused" is still in the table but
  // nothing refers to it.
  no_serial[7] = 0;
  EXPECT_EQ(FromRaw(RawSmbios(3, 0, no_serial)).SN, "");
  // A 2.0 structure ends before the UUID: nothing is read from the strings behind it.
  const std::string short_structure =
      SmbiosStructure(1, std::string{'\x01', '\x00', '\x00', '\x02'}, {"maker", "SN-20"});
  // Four bytes after the 4-byte header make a length of 8. Byte 7 is then the last one covered and
  // names string 2, "SN-20"; the UUID would need a length of 24.
  EXPECT_EQ(FromRaw(RawSmbios(2, 0, short_structure)), (HardwareIdInfo{"SN-20", ""}));
}

TEST(FieldString, NumbersPastTheSetOrUnterminatedStringsAreEmpty) {
  const std::string structure = SmbiosStructure(1, {}, {"one", "two"});
  // Built by hand, with the length 4 of a structure that has nothing but its header, so the
  // strings start at offset 4.
  const DmiHeader header{1, 4, 0, Bytes(structure)};
  EXPECT_EQ(header.FieldString(1), "one");
  EXPECT_EQ(header.FieldString(2), "two");
  EXPECT_EQ(header.FieldString(3), "");
  EXPECT_EQ(header.FieldString(0), "");
  // The tail is "two" and two zero bytes; dropping three leaves the "w" last, and the search for a
  // terminator must fail rather than return "tw".
  const std::string cut = structure.substr(0, structure.size() - 3);  // "tw", no terminator
  EXPECT_EQ((DmiHeader{1, 4, 0, Bytes(cut)}.FieldString(2)), "");
}

TEST(WalkStructures, HostileTablesEndTheWalkWithoutReadingPastThem) {
  const std::string good = SystemInformation("SN", kExampleUuid);
  std::string tiny_length = good, long_length = good;
  // Byte 1 is the length of the formatted area. 3 is one below the minimum, and the next line sets
  // one more than the whole table.
  tiny_length[1] = 3;
  long_length[1] = static_cast<char>(good.size() + 1);
  // Removes both closing zeros, so the structure itself is whole but the walk finds no end of its
  // strings.
  const std::string no_string_end = good.substr(0, good.size() - 2);
  struct Case {
    const char* what;
    std::string table;
  } cases[] = {{"length byte below 4", tiny_length},
               {"formatted area past the table", long_length},
               {"string set without its end", no_string_end},
               {"three bytes", good.substr(0, 3)},
               {"empty", ""}};
  for (const Case& c : cases) {
    // Copied to an exact-size heap buffer so that AddressSanitizer sees any read past it.
    const std::vector<uint8_t> bytes(c.table.begin(), c.table.end());
    int visited = 0;
    WalkStructures(bytes, [&](const DmiHeader& h) {
      ++visited;
      EXPECT_LE(h.Length, h.data.size()) << c.what;
      return true;
    });
    // One visit is allowed because the table without a string end is only given up after its
    // structure was visited.
    EXPECT_LE(visited, 1) << c.what;
  }
  const std::vector<uint8_t> both(good.begin(), good.end());
  int visited = 0;
  WalkStructures(both, [&](const DmiHeader&) { return ++visited, true; });
  // The intact table must give exactly one visit; the upper limit above would also hold for a walk
  // that visits nothing.
  EXPECT_EQ(visited, 1);
}

TEST(FindHardwareId, EveryCutOfATableGivesRightOrEmptyValues) {
  const std::string table = Table("SN-CUT");
  for (size_t size = 0; size <= table.size(); ++size) {
    const std::string raw = RawSmbios(3, 0, table.substr(0, size));
    const std::vector<uint8_t> bytes(raw.begin(), raw.end());
    auto parsed = ParseRawSmbios(bytes);
    ASSERT_OK(parsed);
    const HardwareIdInfo info = FindHardwareId(*parsed);
    EXPECT_TRUE(info.SN.empty() || info.SN == "SN-CUT") << size << ": " << info.SN;
    EXPECT_TRUE(info.Uuid.empty() || info.Uuid == kSwapped) << size << ": " << info.Uuid;
  }
}

TEST(ParseRawSmbios, RejectsHeadersThatPromiseMoreThanTheBytes) {
  std::string raw = RawSmbios(3, 0, Table("SN"));
  // Byte 4 is the lowest byte of the table length in the raw header.
  raw[4] = static_cast<char>(raw[4] + 1);  // one byte more than there is
  auto parsed = ParseRawSmbios(Bytes(raw));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().message().find("buffer too small"), std::string::npos) << parsed.error().message();
  // Seven bytes are one short of the header, so this fails on the header check, before any length
  // is read.
  EXPECT_FALSE(ParseRawSmbios(Bytes(raw.substr(0, 7))).has_value());
}

TEST(AssembleRawSmbios, BuildsTheHeaderFromEachEntryPointKind) {
  const std::string table = Table("SN");
  auto v3 = AssembleRawSmbios(testing::EntryPoint3(3, 2, 0xFFFF), table, "ep");
  ASSERT_OK(v3);
  EXPECT_EQ(*v3, RawSmbios(3, 2, table));  // the maximum size is a bound, not the length

  auto v2 = AssembleRawSmbios(testing::EntryPoint2(2, 7, static_cast<uint16_t>(table.size())), table + "junk", "ep");
  ASSERT_OK(v2);
  EXPECT_EQ(*v2, RawSmbios(2, 7, table));  // the table as long as announced, nothing behind it

  std::string legacy(15, '\0');
  legacy.replace(0, 5, "_DMI_");
  legacy[6] = static_cast<char>(table.size());
  legacy[14] = 0x24;  // BCD revision 2.4
  auto v24 = AssembleRawSmbios(legacy, table, "ep");
  ASSERT_OK(v24);
  EXPECT_EQ(FindHardwareId(*ParseRawSmbios(Bytes(*v24))).Uuid, kStored);
}

TEST(AssembleRawSmbios, RejectsUnknownShortAndOverlongEntryPoints) {
  const std::string table = Table("SN");
  struct Case {
    const char* what;
    std::string entry_point;
    // A fragment to look for in the message, so that a case cannot pass by failing for another
    // reason. The unknown kind has 24 bytes, enough for a 3.x entry point, which leaves its anchor
    // as the cause.
    std::string_view error;
  } cases[] = {
      {"unknown kind", "_XYZ_" + std::string(19, '\0'),
       "unknown SMBIOS entry point kind in '/sys/ep' (first bytes 5f 58"},
      {"short 3.0", testing::EntryPoint3(3, 0, 100).substr(0, 20), "has 20 bytes, needs 24"},
      {"short 2.x", testing::EntryPoint2(2, 8, 100).substr(0, 12), "has 12 bytes, needs 30"},
      {"table shorter than announced", testing::EntryPoint2(2, 8, static_cast<uint16_t>(table.size() + 1)),
       "announces a table of"},
  };
  for (const Case& c : cases) {
    // The table is intact in all cases. The last one uses a 2.x entry point because its length is
    // exact; a 3.x one would be clipped to the table and succeed.
    auto raw = AssembleRawSmbios(c.entry_point, table, "/sys/ep");
    ASSERT_FALSE(raw.has_value()) << c.what;
    EXPECT_NE(raw.error().message().find(c.error), std::string::npos) << c.what << ": " << raw.error().message();
  }
}

}  // namespace
}  // namespace z7::system
