// The decoding of getifaddrs' list into interfaces, apart from the call itself so that it can
// be given a list of our own.
#pragma once

#include <ifaddrs.h>

#include <vector>

#include "lib/system/network.h"

namespace z7::system {

// One entry per interface name, in order of first appearance: up when any entry says so,
// the hardware address from its AF_PACKET entry, the addresses of its AF_INET and AF_INET6
// entries.
std::vector<NetInterface> InterfacesFrom(const ifaddrs* list);

}  // namespace z7::system
