// The route toward an address, and the default routes, from the IP helper.
#include "link/portmap/gateway_os.h"

// Winsock first: the route table's header builds on it.
#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <memory>

namespace hoplark::link {

Result<InternetRoute> route_toward(const asio::ip::address_v4& destination) {
  const auto bytes = destination.to_bytes();
  auto newer = [&]() -> RouteCallAnswer {
    SOCKADDR_INET to{};
    to.Ipv4.sin_family = AF_INET;
    std::memcpy(&to.Ipv4.sin_addr, bytes.data(), 4);
    MIB_IPFORWARD_ROW2 row{};
    SOCKADDR_INET source{};
    if (DWORD r = GetBestRoute2(nullptr, 0, nullptr, &to, 0, &row, &source); r != NO_ERROR) return std::unexpected(r);
    InternetRoute route;
    route.interface_index = row.InterfaceIndex;
    // An on-link route's next hop is unspecified.
    if (row.NextHop.si_family == AF_INET) std::memcpy(route.next_hop.data(), &row.NextHop.Ipv4.sin_addr, 4);
    return route;
  };
  auto older = [&]() -> RouteCallAnswer {
    IPAddr to = 0;
    std::memcpy(&to, bytes.data(), 4);
    MIB_IPFORWARDROW row{};
    if (DWORD r = GetBestRoute(to, 0, &row); r != NO_ERROR) return std::unexpected(r);
    InternetRoute route;
    route.interface_index = row.dwForwardIfIndex;
    // A direct (on-link) route may name the interface's own address as its
    // next hop here: it has no router. The table holds addresses in network
    // order.
    if (row.dwForwardType != MIB_IPROUTE_TYPE_DIRECT) std::memcpy(route.next_hop.data(), &row.dwForwardNextHop, 4);
    return route;
  };
  return route_from_calls({"GetBestRoute2", newer}, {"GetBestRoute", older});
}

Result<std::vector<DefaultRoute>> default_routes() {
  WindowsRouteTable routes;
  PMIB_IPFORWARD_TABLE2 raw_routes = nullptr;
  if (DWORD r = GetIpForwardTable2(AF_INET, &raw_routes); r != NO_ERROR) {
    routes = std::unexpected(r);
  } else {
    std::unique_ptr<MIB_IPFORWARD_TABLE2, decltype(&FreeMibTable)> table(raw_routes, &FreeMibTable);
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const auto& row = table->Table[i];
      if (row.DestinationPrefix.Prefix.si_family != AF_INET) continue;
      WindowsRouteRow kept;
      kept.interface_luid = row.InterfaceLuid.Value;
      kept.interface_index = row.InterfaceIndex;
      kept.prefix_length = row.DestinationPrefix.PrefixLength;
      // An on-link route's next hop is unspecified.
      if (row.NextHop.si_family == AF_INET) std::memcpy(kept.next_hop.data(), &row.NextHop.Ipv4.sin_addr, 4);
      kept.offset = row.Metric;
      routes->push_back(kept);
    }
  }
  WindowsInterfaceTable interfaces;
  PMIB_IPINTERFACE_TABLE raw_interfaces = nullptr;
  if (DWORD r = GetIpInterfaceTable(AF_INET, &raw_interfaces); r != NO_ERROR) {
    interfaces = std::unexpected(r);
  } else {
    std::unique_ptr<MIB_IPINTERFACE_TABLE, decltype(&FreeMibTable)> table(raw_interfaces, &FreeMibTable);
    for (ULONG k = 0; k < table->NumEntries; ++k)
      interfaces->push_back({table->Table[k].InterfaceLuid.Value, table->Table[k].Metric});
  }
  return windows_default_routes(routes, interfaces);
}

}  // namespace hoplark::link
