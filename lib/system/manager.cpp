// What the inventory answers alike on every platform, from the interfaces the platform lists.
#include "lib/system/log.h"
#include "lib/system/manager.h"
#include "lib/system/network.h"

namespace z7::system {

base::Result<std::string> Manager::PrimaryIP() const {
  auto interfaces = ListNetInterfaces();
  if (!interfaces) return base::Unexpected(base::Errorf("failed to get Primary IP, {}", interfaces.error()));
  auto ip = FirstUsableIPv4(*interfaces);
  if (!ip) {
    Log().Warn("no connected and valid net address");
    return std::string();
  }
  return *ip;
}

}  // namespace z7::system
