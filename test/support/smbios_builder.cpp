/*
 * Builds SMBIOS data as raw bytes for tests. Structures can be joined into a table, which
 * RawSmbios puts behind a header with its version and length; the entry points carry a version and
 * a size but no table.
 */
#include "test/support/smbios_builder.h"

namespace z7::testing {
namespace {

// Least significant byte first: 0x1234 in 2 bytes is stored as 34 12. The bytes must already
// exist, since nothing is appended.
void PutLe(std::string& bytes, size_t at, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string SmbiosStructure(uint8_t type, std::string_view formatted_tail,
                            std::initializer_list<std::string_view> strings, uint16_t handle) {
  std::string bytes(4, '\0');
  bytes[0] = static_cast<char>(type);
  // The length covers the 4-byte header and the tail but not the strings, so the tail can have at
  // most 251 bytes.
  bytes[1] = static_cast<char>(4 + formatted_tail.size());
  PutLe(bytes, 2, handle, 2);
  bytes.append(formatted_tail);
  for (std::string_view s : strings) {
    bytes.append(s);
    bytes.push_back('\0');
  }
  // A structure ends in two zero bytes: the last string's own zero gives the first, or this line
  // when there are no strings.
  if (strings.size() == 0) bytes.push_back('\0');
  bytes.push_back('\0');
  return bytes;
}

std::string SystemInformation(std::string_view serial, const std::array<uint8_t, 16>& uuid) {
  // Manufacturer 1, product name 0, version 0, serial number 2, UUID, wake-up type,
  // SKU number 0, family 0: the 2.4+ layout of 27 bytes.
  std::string tail = {'\x01', '\x00', '\x00', '\x02'};
  tail.append(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  tail.append({'\x06', '\x00', '\x00'});
  return SmbiosStructure(1, tail, {"Velmoran Test Systems", serial});
}

std::string EndOfTable() { return SmbiosStructure(127, {}, {}); }

std::string RawSmbios(uint8_t major, uint8_t minor, std::string_view table) {
  std::string raw(8, '\0');
  raw[1] = static_cast<char>(major);
  raw[2] = static_cast<char>(minor);
  PutLe(raw, 4, table.size(), 4);
  raw.append(table);
  return raw;
}

std::string EntryPoint3(uint8_t major, uint8_t minor, uint32_t max_table_size) {
  std::string ep(24, '\0');
  ep.replace(0, 5, "_SM3_");
  ep[6] = 24;
  ep[7] = static_cast<char>(major);
  ep[8] = static_cast<char>(minor);
  ep[10] = 1;
  PutLe(ep, 12, max_table_size, 4);
  return ep;
}

std::string EntryPoint2(uint8_t major, uint8_t minor, uint16_t table_length) {
  std::string ep(31, '\0');
  ep.replace(0, 4, "_SM_");
  ep[5] = 31;
  ep[6] = static_cast<char>(major);
  ep[7] = static_cast<char>(minor);
  ep.replace(16, 5, "_DMI_");
  // Only 16 bits here, against 32 in EntryPoint3, so the length is at most 65535.
  PutLe(ep, 22, table_length, 2);
  return ep;
}

}  // namespace z7::testing
