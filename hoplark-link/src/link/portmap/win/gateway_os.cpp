// The gateway of the route toward the internet, from the IP helper.
#include "link/portmap/gateway_os.h"

// Winsock first: the route table's header builds on it.
#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>

#include "link/portmap/internet_route.h"

namespace hoplark::link {

namespace {

// The system's route to the probe address, asked of the IP helper: the
// route's interface and next hop, as the packets would go. Nothing is sent.
Result<InternetRoute> route_to_internet() {
  SOCKADDR_INET destination{};
  destination.Ipv4.sin_family = AF_INET;
  std::memcpy(&destination.Ipv4.sin_addr, kInternetProbeAddress.data(), 4);
  MIB_IPFORWARD_ROW2 row{};
  SOCKADDR_INET source{};
  DWORD r = GetBestRoute2(nullptr, 0, nullptr, &destination, 0, &row, &source);
  if (r == NO_ERROR) {
    InternetRoute route;
    route.interface_index = row.InterfaceIndex;
    if (row.NextHop.si_family == AF_INET) std::memcpy(route.next_hop.data(), &row.NextHop.Ipv4.sin_addr, 4);
    return route;
  }
  // Wine lacks the newer lookup; the IPv4 one answers the same question.
  IPAddr to = 0;
  std::memcpy(&to, kInternetProbeAddress.data(), 4);
  MIB_IPFORWARDROW old{};
  if (DWORD r4 = GetBestRoute(to, 0, &old); r4 != NO_ERROR) return std::unexpected(Error::windows("GetBestRoute", r4));
  InternetRoute route;
  route.interface_index = old.dwForwardIfIndex;
  // The route table holds addresses in network order.
  std::memcpy(route.next_hop.data(), &old.dwForwardNextHop, 4);
  return route;
}

}  // namespace

Result<asio::ip::address_v4> default_gateway() {
  return gateway_of(route_to_internet());
}

}  // namespace hoplark::link
