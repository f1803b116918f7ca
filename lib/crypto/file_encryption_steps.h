// The step of the file-encryption operations that each platform supplies.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/crypto/cert_store.h"

namespace z7::crypto {

// Adds the certificate's user to the encrypted file's users.
base::Result<void> addEncryptCertToPath(const std::string& path, const EncryptionCertificate& cert);

}  // namespace z7::crypto
