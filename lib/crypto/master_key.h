// The master key, sent by the cloud sealed under key2 and held only in memory, and the
// opening of secrets sealed under it (the device random key).
#pragma once

#include <memory>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/protector.h"

namespace z7::crypto {

// The process-wide holder of the master key; empty until the cloud's key has been opened.
// DecryptMasterKey may replace its content at any time: ask HasMasterKey whether it holds a
// key rather than reading the holder itself.
Protector& MasterKey();

// Whether the cloud's master key has been opened; read under the lock that orders it
// against a replacement by DecryptMasterKey.
bool HasMasterKey();

// Decodes the Base64 text, opens it with key2 and keeps the result in MasterKey. On any
// failure MasterKey stays as it was.
base::Result<void> DecryptMasterKey(std::string_view text);

// Opens bytes sealed under the master key into a new holder, which belongs to the caller.
base::Result<std::unique_ptr<Protector>> MasterDecrypt(ByteView sealed);

}  // namespace z7::crypto
