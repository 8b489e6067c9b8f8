// The route toward an address, and the default routes, from the IP helper.
#include "link/portmap/gateway_os.h"

// Winsock first: the route table's header builds on it.
#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <memory>
#include <optional>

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
  PMIB_IPFORWARD_TABLE2 raw_routes = nullptr;
  if (DWORD r = GetIpForwardTable2(AF_INET, &raw_routes); r != NO_ERROR)
    return std::unexpected(Error::windows("GetIpForwardTable2", r));
  std::unique_ptr<MIB_IPFORWARD_TABLE2, decltype(&FreeMibTable)> table(raw_routes, &FreeMibTable);
  // The interfaces' metrics, which Windows adds to each route's own. Where
  // they cannot be read (Wine keeps none: it answers that the call is not
  // supported, and has no GetIpInterfaceEntry), a route's own metric is all
  // it compares: the forward table alone still names every router, so no
  // error of this read fails the routes.
  PMIB_IPINTERFACE_TABLE raw_interfaces = nullptr;
  const DWORD read = GetIpInterfaceTable(AF_INET, &raw_interfaces);
  std::unique_ptr<MIB_IPINTERFACE_TABLE, decltype(&FreeMibTable)> interfaces(
      read == NO_ERROR ? raw_interfaces : nullptr, &FreeMibTable);
  auto interface_metric = [&](const NET_LUID& luid) -> std::optional<ULONG> {
    if (!interfaces) return 0;
    for (ULONG k = 0; k < interfaces->NumEntries; ++k)
      if (interfaces->Table[k].InterfaceLuid.Value == luid.Value) return interfaces->Table[k].Metric;
    return std::nullopt;
  };
  std::vector<DefaultRoute> routes;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const auto& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0 || row.DestinationPrefix.Prefix.si_family != AF_INET) continue;
    // None: the interface went away between the two reads, its routes with
    // it.
    const auto metric = interface_metric(row.InterfaceLuid);
    if (!metric) continue;
    DefaultRoute route;
    route.interface_index = row.InterfaceIndex;
    if (row.NextHop.si_family == AF_INET) std::memcpy(route.next_hop.data(), &row.NextHop.Ipv4.sin_addr, 4);
    route.metric = windows_route_metric(row.Metric, *metric);
    routes.push_back(route);
  }
  return routes;
}

}  // namespace hoplark::link
