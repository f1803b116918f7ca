// Interfaces from getifaddrs: the AF_PACKET entry of an interface carries its hardware
// address, the AF_INET and AF_INET6 entries its IP addresses.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/system/network_linux.h"

namespace z7::system {

base::Result<std::vector<NetInterface>> ListNetInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Unexpected(base::Error::FromErrno(errno, "getifaddrs"));
  // Owns the list from here on, so it is freed on return. That is late enough: the result is built
  // first and holds copies of names and addresses, not pointers into the list.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  return InterfacesFrom(list);
}

std::vector<NetInterface> InterfacesFrom(const ifaddrs* list) {
  std::vector<NetInterface> interfaces;
  // Finds the interface by name or appends a new one that is down. The reference holds only until
  // the next append, which may move the vector's elements, so the loop asks again for each entry.
  auto entry_of = [&](const char* name) -> NetInterface& {
    for (NetInterface& net : interfaces) {
      if (net.name == name) return net;
    }
    return interfaces.emplace_back(NetInterface{name, false, {}, {}});
  };
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    NetInterface& net = entry_of(it->ifa_name);
    // Done before the address check, so an interface whose entries carry no address is still
    // listed with its state.
    net.up = net.up || (it->ifa_flags & IFF_UP) != 0;
    if (it->ifa_addr == nullptr) continue;
    switch (it->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        // The length byte can announce more than the 8 bytes `sll_addr` holds; without the clamp
        // the copy would run past the array.
        const size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
        net.hardware_address.assign(link->sll_addr, link->sll_addr + length);
        break;
      }
      case AF_INET: {
        NetAddress address;
        // The address is in network byte order, so a plain copy puts the first octet in bytes[0].
        std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
        net.addresses.push_back(address);
        break;
      }
      case AF_INET6: {
        NetAddress address{true, {}};
        std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
        net.addresses.push_back(address);
        break;
      }
      default:
        break;
    }
  }
  return interfaces;
}

}  // namespace z7::system
