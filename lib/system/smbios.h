// Reading the SMBIOS table: the raw form (an 8-byte header and the table, as firmware hands it
// out), the walk over its structures and the system serial number and UUID of structure 1.
// Everything here works on bytes only, so it behaves the same whatever the bytes came from.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::system {

struct HardwareIdInfo {
  std::string SN;
  std::string Uuid;
  bool operator==(const HardwareIdInfo&) const = default;
};

// The raw table: header fields and a view of the table data inside the raw bytes.
struct RawSmbiosData {
  uint8_t Used20CallingMethod = 0;
  uint8_t SMBIOSMajorVersion = 0;
  uint8_t SMBIOSMinorVersion = 0;
  uint8_t DmiRevision = 0;
  uint32_t Length = 0;
  std::span<const uint8_t> SMBIOSTableData;
};

// One structure: its type, the length of its formatted area, its handle, and the table bytes
// from its first byte to the end of the table.
struct DmiHeader {
  uint8_t Type = 0;
  uint8_t Length = 0;
  uint16_t Handle = 0;
  std::span<const uint8_t> data;

  // String number n (from 1) of the string set after the formatted area; empty for 0, for a
  // number past the set and for a string without its terminating zero.
  std::string FieldString(uint8_t n) const;
};

// Splits raw bytes into header and table; fails when they are shorter than the header or
// than the table length the header announces.
base::Result<RawSmbiosData> ParseRawSmbios(std::span<const uint8_t> raw);

// Builds the raw form from the firmware's entry point ("_SM_", "_SM3_" or legacy "_DMI_")
// and the table it points at. `source` names where the entry point came from, for errors.
base::Result<std::string> AssembleRawSmbios(std::string_view entry_point, std::string_view table,
                                            std::string_view source);

// Calls `visit` for each structure until it returns false or the walk ends. A structure whose
// formatted area is shorter than 4 bytes or runs past the table ends the walk.
void WalkStructures(std::span<const uint8_t> table, const std::function<bool(const DmiHeader&)>& visit);

// The UUID text of 16 bytes for an SMBIOS version ("Not present", "Not settable", or 36
// upper-case hex characters, the first three fields byte-swapped from version 2.6).
std::string UuidText(std::span<const uint8_t, 16> bytes, uint8_t major, uint8_t minor);

// Serial number and UUID of the first system-information structure; empty without one.
HardwareIdInfo FindHardwareId(const RawSmbiosData& raw);

}  // namespace z7::system
