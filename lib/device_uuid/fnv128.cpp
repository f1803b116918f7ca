/*
 * Folds the input byte by byte into one 128-bit integer, starting from the offset basis, and then
 * unpacks it into bytes; empty input gives the basis itself.
 */
#include "lib/device_uuid/fnv128.h"

namespace z7::device_uuid {
namespace {

__extension__ using Uint128 = unsigned __int128;  // a GCC and Clang extension

constexpr Uint128 Make128(uint64_t high, uint64_t low) { return (Uint128{high} << 64) | low; }

constexpr Uint128 kOffsetBasis = Make128(0x6c62272e07bb0142, 0x62b821756295c58d);
constexpr Uint128 kPrime = Make128(0x0000000001000000, 0x000000000000013B);  // 2^88 + 0x13B

}  // namespace

std::array<uint8_t, 16> Fnv1Hash128(std::string_view bytes) {
  Uint128 hash = kOffsetBasis;
  for (const char c : bytes) {
    hash *= kPrime;  // modulo 2^128 by unsigned wrap-around
    // Without the cast a signed char of 0x80 or above would be sign-extended and flip the high
    // bits too.
    hash ^= static_cast<uint8_t>(c);
  }
  std::array<uint8_t, 16> digest{};
  // Filled from the back, since the lowest byte is taken off first.
  for (int i = 15; i >= 0; --i) {
    digest[static_cast<size_t>(i)] = static_cast<uint8_t>(hash & 0xFF);
    hash >>= 8;
  }
  return digest;
}

}  // namespace z7::device_uuid
