/*
 * Turns bytes into lower-case hex or padded base64, and base64 text back into bytes. The functions
 * that write to a pointer check no bounds and add no terminator, so the string versions size their
 * result first and then pass its buffer on. Decoding is strict and reports the offset at which the
 * text stops being valid.
 */
#include "lib/base/encoding.h"

#include <array>

namespace z7::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time: 'A' gives 0, '/' gives 63, and characters outside it, '='
// included, give -1.
constexpr std::array<std::int8_t, 256> MakeBase64Values() {
  std::array<std::int8_t, 256> values{};
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}
constexpr auto kBase64Values = MakeBase64Values();

Error CorruptInput(size_t position) { return Error(fmt::format("illegal base64 data at input byte {}", position)); }

}  // namespace

void HexEncodeTo(std::span<const std::uint8_t> bytes, char* out) {
  for (std::uint8_t b : bytes) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 0x0F];
  }
}

void Base64EncodeTo(std::span<const std::uint8_t> bytes, char* out) {
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46, or "TWFu".
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    *out++ = kBase64Alphabet[(v >> 18) & 63];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = kBase64Alphabet[(v >> 6) & 63];
    *out++ = kBase64Alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // Missing bytes count as zero bits: "M" alone gives 0x4D0000, indexes 19 and 16, so "TQ==".
  const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
  *out++ = kBase64Alphabet[(v >> 18) & 63];
  *out++ = kBase64Alphabet[(v >> 12) & 63];
  *out++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
  *out++ = '=';
}

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  std::string out(HexLength(bytes.size()), '\0');
  HexEncodeTo(bytes, out.data());
  return out;
}

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out(Base64Length(bytes.size()), '\0');
  Base64EncodeTo(bytes, out.data());
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> Base64Decode(std::string_view text) {
  // Reports the start of the incomplete group: 4 for a text of 6 characters. Empty text passes and
  // decodes to nothing.
  if (text.size() % 4 != 0) return Unexpected(CorruptInput(text.size() - text.size() % 4));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int padding = 0;
    std::uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only at the end of the last group, as "=" or "==". In "TQ=A" the '=' falls
      // through to the table and is rejected at 2.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++padding;
        v <<= 6;
        continue;
      }
      // The cast keeps characters above 127 from becoming negative indexes where char is signed.
      const std::int8_t value = kBase64Values[static_cast<unsigned char>(c)];
      if (value < 0 || padding > 0) return Unexpected(CorruptInput(i + k));
      v = (v << 6) | static_cast<std::uint32_t>(value);
    }
    // Bits below the last kept byte must be zero, or two texts would decode alike.
    if ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)) {
      // Points at the last character before the padding: "TR==" gives 0x4D1000, whose low 16 bits
      // are not zero, so position 1.
      return Unexpected(CorruptInput(i + 3 - padding));
    }
    out.push_back(static_cast<char>(v >> 16));
    if (padding < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

}  // namespace z7::base
