// Choosing among the listed interfaces.
#include "lib/system/network.h"

#include <algorithm>

#include <fmt/format.h>

namespace z7::system {
namespace {

std::optional<std::array<uint8_t, 4>> AsIPv4(const NetAddress& address) {
  const auto& b = address.bytes;
  if (!address.ipv6) return std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]};
  const bool mapped =
      std::all_of(b.begin(), b.begin() + 10, [](uint8_t v) { return v == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
  if (!mapped) return std::nullopt;
  return std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]};
}

}  // namespace

std::optional<std::string> FirstUsableIPv4(const std::vector<NetInterface>& interfaces) {
  for (const NetInterface& net : interfaces) {
    if (!net.up) continue;
    for (const NetAddress& address : net.addresses) {
      const auto ip = AsIPv4(address);
      if (!ip || (*ip)[0] == 127) continue;
      return fmt::format("{}", fmt::join(*ip, "."));
    }
  }
  return std::nullopt;
}

std::vector<std::string> HardwareAddresses(const std::vector<NetInterface>& interfaces) {
  std::vector<std::string> macs;
  for (const NetInterface& net : interfaces) {
    const auto& mac = net.hardware_address;
    // `all_of` is true for an empty range, so this one test also drops interfaces that have no
    // hardware address.
    if (std::all_of(mac.begin(), mac.end(), [](uint8_t v) { return v == 0; })) continue;
    // The format applies to each joined byte, so 0x0a keeps its leading zero.
    macs.push_back(fmt::format("{:02x}", fmt::join(mac, ":")));
  }
  return macs;
}

}  // namespace z7::system
