// The SMBIOS reader. Every read is checked against the end of the bytes it was given: the
// table comes from firmware, and firmware tables are not always well formed.
#include "lib/system/smbios.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace z7::system {
namespace {

// The raw header is the calling method byte, major, minor and revision, then the table length as
// four little-endian bytes.
constexpr size_t kRawHeaderSize = 8;
constexpr size_t kMinStructureSize = 4;
constexpr uint8_t kSystemInformationType = 1;
// Offsets count from the structure's first byte, its 4-byte header included. The serial number's
// byte holds a string number, not text; the UUID is stored in place.
constexpr size_t kSerialNumberOffset = 7;
constexpr size_t kUuidOffset = 8;
constexpr size_t kUuidSize = 16;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The upper half is widened before the shift: a uint16_t would be promoted to int, and shifting a
// set top bit by 16 would overflow it.
uint32_t Le32(const uint8_t* p) { return static_cast<uint32_t>(Le16(p)) | (static_cast<uint32_t>(Le16(p + 2)) << 16); }

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Entry point layouts as the SMBIOS reference (DSP0134) defines them.
struct EntryPoint {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t revision = 0;
  uint64_t table_length = 0;  // exact for 2.x and legacy, an upper bound for 3.x
  bool length_is_bound = false;
};

// Tells the kind by its anchor text and checks the size before indexing any field, so a short
// entry point becomes an error instead of a read past its end.
base::Result<EntryPoint> ParseEntryPoint(std::string_view text, std::string_view source) {
  const std::span<const uint8_t> ep = Bytes(text);
  auto too_short = [&](std::string_view kind, size_t need) {
    return base::Unexpected(base::Error(
        fmt::format("SMBIOS entry point '{}' of kind {} has {} bytes, needs {}", source, kind, ep.size(), need)));
  };
  if (text.starts_with("_SM3_")) {
    if (ep.size() < 24) return too_short("_SM3_", 24);
    return EntryPoint{ep[7], ep[8], ep[9], Le32(&ep[12]), true};
  }
  if (text.starts_with("_SM_")) {
    if (ep.size() < 30) return too_short("_SM_", 30);
    return EntryPoint{ep[6], ep[7], ep[10], Le16(&ep[22]), false};
  }
  if (text.starts_with("_DMI_")) {
    if (ep.size() < 15) return too_short("_DMI_", 15);
    // The legacy form packs the version into one byte, a digit per half: 0x24 is 2.4. It has no
    // revision, so that is 0.
    return EntryPoint{static_cast<uint8_t>(ep[14] >> 4), static_cast<uint8_t>(ep[14] & 0x0F), 0, Le16(&ep[6]), false};
  }
  // `first` needs a count within the span, hence the `min` for inputs under five bytes.
  return base::Unexpected(base::Error(fmt::format("unknown SMBIOS entry point kind in '{}' (first bytes {:02x})",
                                                  source, fmt::join(ep.first(std::min<size_t>(ep.size(), 5)), " "))));
}

}  // namespace

// Walks the zero-terminated strings behind the formatted area, counting from 1 until number n.
std::string DmiHeader::FieldString(uint8_t n) const {
  if (n == 0 || Length > data.size()) return {};
  size_t at = Length;
  // The 8-bit counter cannot wrap: n is between 1 and 255, and the loop returns when it gets
  // there.
  for (uint8_t i = 1; at < data.size(); ++i) {
    if (data[at] == 0) return {};  // the string set ended before string n
    const auto* begin = data.data() + at;
    const auto* end = static_cast<const uint8_t*>(std::memchr(begin, 0, data.size() - at));
    if (end == nullptr) return {};  // no terminator before the end of the table
    if (i == n) return std::string(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
    at += static_cast<size_t>(end - begin) + 1;
  }
  return {};
}

base::Result<RawSmbiosData> ParseRawSmbios(std::span<const uint8_t> raw) {
  if (raw.size() < kRawHeaderSize) {
    return base::Unexpected(base::Error(
        fmt::format("GetSystemFirmwareTable dry run: {} bytes, under the {}-byte header", raw.size(), kRawHeaderSize)));
  }
  RawSmbiosData result{raw[0], raw[1], raw[2], raw[3], Le32(&raw[4]), {}};
  // The size is known to be at least 8 here, so the subtraction cannot wrap.
  if (raw.size() - kRawHeaderSize < result.Length) {
    // The sum is taken in 64 bits because a length near the 32-bit limit would wrap and print a
    // small number.
    return base::Unexpected(base::Error(fmt::format("GetSystemFirmwareTable: buffer too small({} > {})",
                                                    kRawHeaderSize + uint64_t{result.Length}, raw.size())));
  }
  // Nothing is copied: the result is usable only while the caller's raw bytes live.
  result.SMBIOSTableData = raw.subspan(kRawHeaderSize, result.Length);
  return result;
}

base::Result<std::string> AssembleRawSmbios(std::string_view entry_point, std::string_view table,
                                            std::string_view source) {
  auto ep = ParseEntryPoint(entry_point, source);
  if (!ep) return base::Unexpected(ep.error());
  uint64_t length = ep->table_length;
  if (ep->length_is_bound) {
    // A bound of 65535 over a 100-byte table gives 100. An exact length gets no such clipping,
    // since a shorter table then means missing data.
    length = std::min<uint64_t>(length, table.size());
  } else if (length > table.size()) {
    return base::Unexpected(base::Error(fmt::format(
        "SMBIOS entry point '{}' announces a table of {} bytes, the table has {}", source, length, table.size())));
  }
  std::string raw(kRawHeaderSize, '\0');
  raw[1] = static_cast<char>(ep->major);
  raw[2] = static_cast<char>(ep->minor);
  raw[3] = static_cast<char>(ep->revision);
  // Writes the length low byte first, as ParseRawSmbios reads it back. It fits four bytes, because
  // it came from a field of at most 32 bits and can only have shrunk.
  for (int i = 0; i < 4; ++i) raw[4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  raw.append(table.substr(0, length));
  return raw;
}

void WalkStructures(std::span<const uint8_t> table, const std::function<bool(const DmiHeader&)>& visit) {
  size_t at = 0;
  // `at` never passes the table's size, as each step ends at a zero pair found inside it, so the
  // subtraction cannot wrap.
  while (table.size() - at >= kMinStructureSize) {
    const DmiHeader header{table[at], table[at + 1], Le16(&table[at + 2]), table.subspan(at)};
    if (header.Length < kMinStructureSize || header.Length > header.data.size()) return;
    // The visit comes before the search for the string set's end, so a structure with a cut string
    // set is still seen; FieldString copes with the missing terminator.
    if (!visit(header)) return;
    // The string set ends with the first pair of zero bytes after the formatted area.
    const auto strings = header.data.subspan(header.Length);
    const uint8_t kEnd[] = {0, 0};
    const auto end = std::search(strings.begin(), strings.end(), std::begin(kEnd), std::end(kEnd));
    if (end == strings.end()) return;
    // With a 4-byte formatted area and the strings "one" and "two", the zero pair starts 7 bytes
    // in, so the step is 4 + 7 + 2 = 13. Without strings the pair comes at once and the step is 4
    // + 2.
    at += header.Length + static_cast<size_t>(end - strings.begin()) + 2;
  }
}

std::string UuidText(std::span<const uint8_t, 16> b, uint8_t major, uint8_t minor) {
  // The two special values are tested before the version matters, as they read the same in either
  // byte order.
  if (std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0x00; })) return "Not present";
  if (std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xFF; })) return "Not settable";
  // From version 2.6 the first three fields are stored little-endian.
  const bool swapped = major > 2 || (major == 2 && minor >= 6);
  // Bytes A1 B2 C3 D4 print as D4C3B2A1 here and as A1B2C3D4 below; the last eight bytes keep
  // their order in both.
  if (swapped) {
    return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}", b[3], b[2], b[1], b[0],
                       b[5], b[4], b[7], b[6], b[8], b[9], fmt::join(b.subspan(10), ""));
  }
  return fmt::format("{:02X}-{:02X}-{:02X}-{:02X}-{:02X}", fmt::join(b.subspan(0, 4), ""),
                     fmt::join(b.subspan(4, 2), ""), fmt::join(b.subspan(6, 2), ""), fmt::join(b.subspan(8, 2), ""),
                     fmt::join(b.subspan(10), ""));
}

HardwareIdInfo FindHardwareId(const RawSmbiosData& raw) {
  HardwareIdInfo info;
  WalkStructures(raw.SMBIOSTableData, [&](const DmiHeader& header) {
    // Returning true moves on to the next structure; the false at the end stops at the first
    // match, even if its fields turn out empty.
    if (header.Type != kSystemInformationType) return true;
    // Early versions end the structure before the serial number or the UUID: absent fields
    // stay empty rather than being read from the strings that follow.
    if (header.Length > kSerialNumberOffset) info.SN = header.FieldString(header.data[kSerialNumberOffset]);
    // The UUID takes bytes 8 to 23, so the formatted area must be at least 24 bytes long; a partly
    // covered UUID is not read.
    if (header.Length >= kUuidOffset + kUuidSize) {
      info.Uuid =
          UuidText(header.data.subspan<kUuidOffset, kUuidSize>(), raw.SMBIOSMajorVersion, raw.SMBIOSMinorVersion);
    }
    return false;
  });
  return info;
}

}  // namespace z7::system
