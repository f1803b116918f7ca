// Choosing the primary address and the hardware addresses, and decoding the system's
// interface list, on crafted lists.
#include "lib/system/network.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "lib/system/network_linux.h"

#include <gtest/gtest.h>

namespace z7::system {
namespace {

// The twelve bytes not given here are zero, as aggregate initialisation leaves them.
NetAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return NetAddress{false, {a, b, c, d}}; }
NetAddress Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return NetAddress{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}};
}
NetAddress V6Global() { return NetAddress{true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}; }

TEST(FirstUsableIPv4, SkipsDownInterfacesLoopbackAndPlainIPv6) {
  const std::vector<NetInterface> interfaces = {
      {"lo", true, {0, 0, 0, 0, 0, 0}, {V4(127, 0, 0, 1)}},
      {"eth0", false, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, {V4(10, 0, 0, 5)}},
      {"wlan0", true, {0xAA, 0xBB, 0xCC, 0x00, 0x11, 0x22}, {V6Global(), V4(192, 168, 1, 20), V4(192, 168, 1, 21)}},
  };
  // Each entry before the answer fails for one reason: lo is up but loopback, eth0 has a good
  // address but is down, and the first address of wlan0 is plain IPv6. Of the two that remain, the
  // earlier wins.
  EXPECT_EQ(FirstUsableIPv4(interfaces), "192.168.1.20");
  EXPECT_EQ(FirstUsableIPv4({{"tun0", true, {}, {Mapped(127, 0, 0, 1), Mapped(172, 16, 0, 9)}}}), "172.16.0.9");
  EXPECT_EQ(FirstUsableIPv4({interfaces[0], interfaces[1]}), std::nullopt);
  EXPECT_EQ(FirstUsableIPv4({}), std::nullopt);
}

TEST(HardwareAddresses, LowerCaseInOrderWithoutEmptyOrZeroAddresses) {
  const std::vector<NetInterface> interfaces = {
      {"lo", true, {0, 0, 0, 0, 0, 0}, {}},
      {"eth0", false, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, {}},
      {"tun0", true, {}, {}},
      {"wlan0", true, {0xAA, 0xBB, 0xCC, 0x00, 0x11, 0x22}, {}},
  };
  // eth0 is down and still listed: unlike the choice of an IPv4 address, this list does not look
  // at `up`.
  EXPECT_EQ(HardwareAddresses(interfaces), (std::vector<std::string>{"00:1a:2b:3c:4d:5e", "aa:bb:cc:00:11:22"}));
}

// A getifaddrs list as the kernel gives it for a loopback and an Ethernet interface.
TEST(InterfacesFrom, DecodesLinkAndAddressEntries) {
  // `sll_addr` stays zero while the length is 6, so lo gets six zero bytes rather than an empty
  // address.
  sockaddr_ll lo_link{};
  lo_link.sll_family = AF_PACKET;
  lo_link.sll_halen = 6;
  sockaddr_ll eth_link{};
  eth_link.sll_family = AF_PACKET;
  eth_link.sll_halen = 6;
  const uint8_t mac[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  std::memcpy(eth_link.sll_addr, mac, sizeof mac);
  sockaddr_in eth_v4{};
  eth_v4.sin_family = AF_INET;
  // `htonl` lays the bytes out in memory as C0 A8 01 14, the order the decoder copies.
  eth_v4.sin_addr.s_addr = htonl(0xC0A80114);  // 192.168.1.20
  sockaddr_in6 eth_v6{};
  eth_v6.sin6_family = AF_INET6;
  eth_v6.sin6_addr.s6_addr[0] = 0xfe;
  eth_v6.sin6_addr.s6_addr[1] = 0x80;
  sockaddr_in lo_v4{};
  lo_v4.sin_family = AF_INET;
  lo_v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  char lo[] = "lo", eth[] = "eth0", tun[] = "tun0";
  ifaddrs entries[6] = {};
  // Fills slot i and chains it to the next one; slot 5 ends the list with a null pointer, on which
  // the decoder's loop stops.
  auto set = [&](int i, char* name, unsigned flags, const void* address) {
    entries[i].ifa_name = name;
    entries[i].ifa_flags = flags;
    entries[i].ifa_addr = reinterpret_cast<sockaddr*>(const_cast<void*>(address));
    entries[i].ifa_next = i + 1 < 6 ? &entries[i + 1] : nullptr;
  };
  set(0, lo, IFF_UP | IFF_LOOPBACK, &lo_link);
  set(1, eth, IFF_UP, &eth_link);
  set(2, tun, 0, nullptr);  // no address at all
  set(3, lo, IFF_UP | IFF_LOOPBACK, &lo_v4);
  set(4, eth, IFF_UP, &eth_v4);
  set(5, eth, IFF_UP, &eth_v6);

  const std::vector<NetInterface> interfaces = InterfacesFrom(entries);
  // Six entries carry three names. The entries of lo and eth0 are not adjacent to their first
  // ones, so this fails if merging looks only at the previous entry.
  ASSERT_EQ(interfaces.size(), 3u);
  EXPECT_EQ(interfaces[0].name, "lo");
  EXPECT_EQ(interfaces[1].name, "eth0");
  EXPECT_EQ(interfaces[2].name, "tun0");
  EXPECT_TRUE(interfaces[1].up);
  // tun0 has no address and no IFF_UP, yet it must appear, and as down.
  EXPECT_FALSE(interfaces[2].up);
  EXPECT_EQ(interfaces[1].hardware_address, std::vector<uint8_t>(mac, mac + 6));
  ASSERT_EQ(interfaces[1].addresses.size(), 2u);
  EXPECT_FALSE(interfaces[1].addresses[0].ipv6);
  EXPECT_TRUE(interfaces[1].addresses[1].ipv6);
  EXPECT_EQ(interfaces[1].addresses[1].bytes[0], 0xfe);
  // The decoded list goes through both choosing functions: lo drops out here for its zero address,
  // tun0 for its empty one.
  EXPECT_EQ(HardwareAddresses(interfaces), std::vector<std::string>{"00:1a:2b:3c:4d:5e"});
  EXPECT_EQ(FirstUsableIPv4(interfaces), "192.168.1.20");
}

}  // namespace
}  // namespace z7::system
