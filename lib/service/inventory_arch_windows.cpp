#include <windows.h>

#include "lib/service/inventory.h"

namespace z7::service {

// The processor the system runs on (not the one this program was built for), named as on Linux.
std::string SystemInventory::Arch() {
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return ArchName("x86_64");
    case PROCESSOR_ARCHITECTURE_ARM64:
      return ArchName("aarch64");
    case PROCESSOR_ARCHITECTURE_INTEL:
      return ArchName("i686");
    case PROCESSOR_ARCHITECTURE_ARM:
      return ArchName("armv7l");
    default:
      return ArchName("");
  }
}

}  // namespace z7::service
