// The 128-bit FNV-1 hash (Fowler-Noll-Vo, variant 1: multiply, then xor).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace z7::device_uuid {

// The hash of the bytes, most significant byte first.
std::array<uint8_t, 16> Fnv1Hash128(std::string_view bytes);

}  // namespace z7::device_uuid
