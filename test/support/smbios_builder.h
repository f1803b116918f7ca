// SMBIOS bytes built in tests: structures, the raw form with its 8-byte header and the
// entry points firmware publishes in sysfs.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace z7::testing {

// A structure: type, formatted-area length byte, handle, the rest of the formatted area,
// then the strings, each ending with a zero, and the set's closing zero (two zeros when
// there are no strings).
std::string SmbiosStructure(uint8_t type, std::string_view formatted_tail,
                            std::initializer_list<std::string_view> strings, uint16_t handle = 0);

// A system-information structure (type 1) with the serial number as string 2 (manufacturer
// first) and the 16 UUID bytes.
std::string SystemInformation(std::string_view serial, const std::array<uint8_t, 16>& uuid);

// The end-of-table structure (type 127).
std::string EndOfTable();

// The raw form: calling method, major, minor, DMI revision, length (little-endian), table.
std::string RawSmbios(uint8_t major, uint8_t minor, std::string_view table);

// Entry points: "_SM3_" (24 bytes, maximum table size) and "_SM_" (31 bytes, table length).
std::string EntryPoint3(uint8_t major, uint8_t minor, uint32_t max_table_size);
std::string EntryPoint2(uint8_t major, uint8_t minor, uint16_t table_length);

}  // namespace z7::testing
