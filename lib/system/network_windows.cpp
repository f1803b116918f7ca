// Interfaces from GetAdaptersAddresses, in the order Windows lists them: each adapter carries
// its hardware address, its operational state and its unicast addresses.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "lib/base/win32.h"
#include "lib/system/network.h"

namespace z7::system {

base::Result<std::vector<NetInterface>> ListNetInterfaces() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list grows between the call that sizes it and the one that fills it now and then.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                    &size);
  }
  if (result == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (result != NO_ERROR) return base::Unexpected(base::WindowsError(result, "GetAdaptersAddresses"));

  std::vector<NetInterface> interfaces;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    NetInterface& net = interfaces.emplace_back();
    net.name = adapter->FriendlyName != nullptr ? base::ToUtf8(adapter->FriendlyName) : adapter->AdapterName;
    net.up = adapter->OperStatus == IfOperStatusUp;
    net.hardware_address.assign(adapter->PhysicalAddress, adapter->PhysicalAddress + adapter->PhysicalAddressLength);
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr) continue;
      if (address->sa_family == AF_INET) {
        NetAddress ip;
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        net.addresses.push_back(ip);
      } else if (address->sa_family == AF_INET6) {
        NetAddress ip{true, {}};
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
        net.addresses.push_back(ip);
      }
    }
  }
  return interfaces;
}

}  // namespace z7::system
