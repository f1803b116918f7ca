// key2's identity source on Windows: the system volume's GUID and the hardware identity come
// from the inventory's Windows layer, which is not written yet. Until then a key2 derived from
// them cannot be made; a stored k2 record works as everywhere.
#include "lib/base/win32.h"
#include "lib/crypto/key2.h"

namespace z7::crypto {

SystemIdentitySource DefaultSystemIdentity(const utils::SystemRoot&) {
  return {
      .GetSystemVolumeUuid = []() -> base::Result<std::string> {
        return base::Unexpected(base::NotYetPorted("the system volume's identity",
                                                   "GetVolumeNameForVolumeMountPointW on the system drive"));
      },
      .HwIdInfo = []() -> base::Result<void> {
        return base::Unexpected(base::NotYetPorted("the hardware identity", "GetSystemFirmwareTable('RSMB') and WMI"));
      },
  };
}

}  // namespace z7::crypto
