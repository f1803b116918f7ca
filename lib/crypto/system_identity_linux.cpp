// key2's identity source on this machine: the system inventory.
#include "lib/crypto/key2.h"
#include "lib/system/manager.h"

namespace z7::crypto {

SystemIdentitySource DefaultSystemIdentity() {
  return {
      .GetSystemVolumeUuid = [] { return system::Manager().GetSystemVolumeUuid(); },
      .HwIdInfo = []() -> base::Result<void> {
        auto info = system::Manager().HwIdInfo();
        if (!info) return base::Unexpected(info.error());
        return {};
      },
  };
}

}  // namespace z7::crypto
