// The master key, sent by the cloud sealed under key2 and held in memory (with a copy at rest
// for the next start), and the opening of secrets sealed under it (the device random key).
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/master_key_at_rest.h"
#include "lib/crypto/protector.h"

namespace z7::crypto {

// Holds the master key; empty until the cloud's key has been opened or its copy at rest
// restored. Decrypt may replace the key at any time, while other threads ask Has or Open.
class MasterKeyHolder {
 public:
  // The master key arrives sealed under `key2`'s key; `at_rest` keeps its copy between runs.
  MasterKeyHolder(const Key2Manager& key2, const MasterKeyAtRest& at_rest) : key2_(key2), atRest_(at_rest) {}

  // Whether the cloud's master key has been opened; read under the lock that orders it
  // against a replacement by Decrypt.
  bool Has() const;
  // Decodes the Base64 text, opens it with key2 and keeps the result, in memory and at rest.
  // On any failure to open it the held key stays as it was; a failure to keep it at rest is
  // logged and leaves it held in memory only.
  base::Result<void> Decrypt(std::string_view text);
  // Takes the copy at rest, when one opens and `still_valid` accepts the key (it opens what
  // the cloud sealed under it); true when a key was restored. Before any session only.
  base::Result<bool> Restore(const std::function<bool(ByteView key)>& still_valid);
  // Opens bytes sealed under the master key into a new holder, which belongs to the caller.
  base::Result<std::unique_ptr<Protector>> Open(ByteView sealed);
  // The held key itself: ask Has whether it holds one rather than reading it.
  Protector& key() { return key_; }

 private:
  const Key2Manager& key2_;
  const MasterKeyAtRest& atRest_;
  mutable std::shared_mutex mu_;  // replacing the key excludes every reader
  Protector key_;
};

}  // namespace z7::crypto
