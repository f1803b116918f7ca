// key2's identity source on this machine: the system inventory.
#include "lib/crypto/key2.h"
#include "lib/system/manager.h"

namespace z7::crypto {

SystemIdentitySource DefaultSystemIdentity(const utils::SystemRoot& root) {
  return {
      .GetSystemVolumeUuid = [root] { return system::Manager(root).GetSystemVolumeUuid(); },
      .HwIdInfo = [root]() -> base::Result<void> {
        auto info = system::Manager(root).HwIdInfo();
        if (!info) return base::Unexpected(info.error());
        return {};
      },
  };
}

}  // namespace z7::crypto
