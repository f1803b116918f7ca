#include "lib/crypto/tpm_seal.h"

namespace z7::crypto {
namespace {

// Windows keeps its own cached logon for a start without the network; the agent's Windows
// build seals nothing to the TPM.
base::Error NotInThisBuild() {
  return base::Error("sealing to the TPM is not part of the Windows build; choose key2 or memory");
}

}  // namespace

base::Result<Bytes> TpmSealer::Seal(ByteView) const { return base::Unexpected(NotInThisBuild()); }
base::Result<Bytes> TpmSealer::Unseal(ByteView) const { return base::Unexpected(NotInThisBuild()); }

}  // namespace z7::crypto
