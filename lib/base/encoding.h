// Hexadecimal and standard padded Base64. The *To forms write into a buffer the caller
// provides, so that secrets can be encoded inside memory that the caller controls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::base {

constexpr size_t HexLength(size_t n) { return 2 * n; }
constexpr size_t Base64Length(size_t n) { return 4 * ((n + 2) / 3); }

// Lower-case hexadecimal, two characters per byte; `out` holds HexLength(bytes) characters.
void HexEncodeTo(std::span<const std::uint8_t> bytes, char* out);
// Standard alphabet with '=' padding; `out` holds Base64Length(bytes) characters.
void Base64EncodeTo(std::span<const std::uint8_t> bytes, char* out);

std::string HexEncode(std::span<const std::uint8_t> bytes);
std::string Base64Encode(std::span<const std::uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);

// Strict standard padded Base64: the length must be a multiple of 4, padding only at the
// end, no white space, unused bits zero. The error names the offending position.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace z7::base
