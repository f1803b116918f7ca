// AES-256-GCM over frame bodies, keyed with the SRP session key: each body is a fresh 12-byte
// nonce, the ciphertext and the 16-byte tag.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "lib/ipc/channel.h"

namespace z7::ipc {

inline constexpr size_t kSessionKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

class EncryptedChannel : public IPipe {
 public:
  ~EncryptedChannel() override;

  // Opens a sealed body; fails when it is too short or does not authenticate.
  base::Result<std::string> Read(std::string_view bytes) override;
  // Seals a body under a fresh nonce.
  base::Result<std::string> Write(std::string_view bytes) override;

 private:
  friend base::Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::span<const std::uint8_t> key);
  explicit EncryptedChannel(std::span<const std::uint8_t> key);

  std::array<std::uint8_t, kSessionKeySize> block;
};

// Fails unless the key has 32 bytes.
base::Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::span<const std::uint8_t> key);

}  // namespace z7::ipc
