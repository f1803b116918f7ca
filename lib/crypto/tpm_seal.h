// Sealing a small secret to the PC's TPM 2.0: the sealed bytes open only on the TPM that
// sealed them, so a copy of the disk alone does not open them.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/crypto/aes_gcm.h"

namespace z7::crypto {

class TpmSealer {
 public:
  // Talks to the TPM through the TSS transmission interface named by `tcti`, for example
  // "device:/dev/tpmrm0" or "swtpm:host=127.0.0.1,port=2321".
  explicit TpmSealer(std::string tcti) : tcti_(std::move(tcti)) {}

  // Seals up to 128 bytes under the owner hierarchy's storage key (made afresh from a fixed
  // template, so nothing is kept in the TPM). The result holds the sealed object's public and
  // private parts.
  base::Result<Bytes> Seal(ByteView secret) const;
  // The secret of bytes that Seal made on this TPM; the caller wipes it.
  base::Result<Bytes> Unseal(ByteView sealed) const;

 private:
  std::string tcti_;
};

}  // namespace z7::crypto
