// Choosing the primary address and the hardware addresses, on crafted interface lists and
// (for their shape only) on the live system.
#include "lib/system/network.h"

#include <regex>

#include <gtest/gtest.h>

namespace z7::system {
namespace {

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
  EXPECT_EQ(HardwareAddresses(interfaces), (std::vector<std::string>{"00:1a:2b:3c:4d:5e", "aa:bb:cc:00:11:22"}));
}

TEST(ListNetInterfaces, LiveInterfacesHaveNamesAndWellFormedAddresses) {
  auto interfaces = ListNetInterfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error().message();
  const std::regex mac("([0-9a-f]{2}:)*[0-9a-f]{2}");
  for (const NetInterface& net : *interfaces) EXPECT_FALSE(net.name.empty());
  for (const std::string& address : HardwareAddresses(*interfaces)) EXPECT_TRUE(std::regex_match(address, mac)) << address;
  if (auto ip = FirstUsableIPv4(*interfaces)) {
    EXPECT_TRUE(std::regex_match(*ip, std::regex(R"(\d{1,3}(\.\d{1,3}){3})"))) << *ip;
  }
}

}  // namespace
}  // namespace z7::system
