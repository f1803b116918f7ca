// The one sealing scheme of the key hierarchy: AES-GCM (key length 16, 24 or 32 bytes), a
// 12-byte random nonce in front, the 16-byte tag at the end, no additional data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace z7::crypto {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// nonce ‖ ciphertext ‖ tag.
base::Result<Bytes> Encrypt(ByteView plaintext, ByteView key);
// Opens nonce ‖ ciphertext ‖ tag; "failed to decrypt (...)" when it does not authenticate.
base::Result<Bytes> Decrypt(ByteView sealed, ByteView key);

}  // namespace z7::crypto
