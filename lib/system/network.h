// The machine's network interfaces as the system lists them, and the two answers drawn from
// them: the primary IPv4 address and the hardware addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace z7::system {

struct NetAddress {
  bool ipv6 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
};

struct NetInterface {
  std::string name;
  bool up = false;
  std::vector<uint8_t> hardware_address;  // empty when the interface has none
  std::vector<NetAddress> addresses;
};

// The live interfaces, in the system's order.
base::Result<std::vector<NetInterface>> ListNetInterfaces();

// The first IPv4 address (plain or IPv4-mapped IPv6) that is not loopback, of an interface
// that is up, in dotted-decimal form.
std::optional<std::string> FirstUsableIPv4(const std::vector<NetInterface>& interfaces);

// The hardware addresses as lower-case "00:1a:2b:3c:4d:5e", in interface order; interfaces
// without one (or with an all-zero one, such as loopback) are left out.
std::vector<std::string> HardwareAddresses(const std::vector<NetInterface>& interfaces);

}  // namespace z7::system
