/*
 * Asks the kernel through uname, falling back to an empty architecture name on failure.
 */
#include <sys/utsname.h>

#include "lib/service/inventory.h"

namespace z7::service {

std::string SystemInventory::Arch() {
  utsname name{};
  if (::uname(&name) != 0) return ArchName("");
  return ArchName(name.machine);
}

}  // namespace z7::service
