// The route toward an address, from the IP helper.
#include "link/portmap/gateway_os.h"

// Winsock first: the route table's header builds on it.
#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>

namespace hoplark::link {

Result<InternetRoute> route_toward(const asio::ip::address_v4& destination) {
  const auto bytes = destination.to_bytes();
  SOCKADDR_INET to{};
  to.Ipv4.sin_family = AF_INET;
  std::memcpy(&to.Ipv4.sin_addr, bytes.data(), 4);
  MIB_IPFORWARD_ROW2 row{};
  SOCKADDR_INET source{};
  DWORD r = GetBestRoute2(nullptr, 0, nullptr, &to, 0, &row, &source);
  if (r == NO_ERROR) {
    InternetRoute route;
    route.interface_index = row.InterfaceIndex;
    if (row.NextHop.si_family == AF_INET) std::memcpy(route.next_hop.data(), &row.NextHop.Ipv4.sin_addr, 4);
    return route;
  }
  // Wine lacks the newer lookup; the IPv4 one answers the same question.
  IPAddr to_old = 0;
  std::memcpy(&to_old, bytes.data(), 4);
  MIB_IPFORWARDROW old{};
  if (DWORD r4 = GetBestRoute(to_old, 0, &old); r4 != NO_ERROR)
    return std::unexpected(Error::windows("GetBestRoute", r4));
  InternetRoute route;
  route.interface_index = old.dwForwardIfIndex;
  // The route table holds addresses in network order.
  std::memcpy(route.next_hop.data(), &old.dwForwardNextHop, 4);
  return route;
}

}  // namespace hoplark::link
