// The master key, sent by the cloud sealed under key2 and held only in memory, and the
// opening of secrets sealed under it (the device random key).
#pragma once

#include <memory>
#include <shared_mutex>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/protector.h"

namespace z7::crypto {

// Holds the master key; empty until the cloud's key has been opened. Decrypt may replace the
// key at any time, while other threads ask Has or Open.
class MasterKeyHolder {
 public:
  // The master key arrives sealed under `key2`'s key.
  explicit MasterKeyHolder(const Key2Manager& key2) : key2_(key2) {}

  // Whether the cloud's master key has been opened; read under the lock that orders it
  // against a replacement by Decrypt.
  bool Has() const;
  // Decodes the Base64 text, opens it with key2 and keeps the result. On any failure the held
  // key stays as it was.
  base::Result<void> Decrypt(std::string_view text);
  // Opens bytes sealed under the master key into a new holder, which belongs to the caller.
  base::Result<std::unique_ptr<Protector>> Open(ByteView sealed);
  // The held key itself: ask Has whether it holds one rather than reading it.
  Protector& key() { return key_; }

 private:
  const Key2Manager& key2_;
  mutable std::shared_mutex mu_;  // replacing the key excludes every reader
  Protector key_;
};

}  // namespace z7::crypto
