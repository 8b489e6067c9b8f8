/*
 * Finds the IPv4 gateway for port mapping. ServerAddresses keeps the latest IPv4 address of a
 * server the link reached and lets callers wait for the first. gateway_toward takes it and asks
 * the RouteLookup for the route toward it, falling back to that interface's default route when the
 * route has no next hop; gateway_of then refuses next hops that are no router. The Windows helpers
 * turn route and interface tables into DefaultRoute entries with combined metrics, and
 * route_from_calls uses an older call when the newer one is not supported.
 */
#include "link/portmap/internet_route.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace hoplark::link {

void ServerAddresses::reached(const asio::ip::address& server) {
  std::optional<asio::ip::address_v4> v4;
  if (server.is_v4()) {
    v4 = server.to_v4();
  } else if (server.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, server.to_v6());
  }
  if (!v4 || v4->is_unspecified()) return;
  {
    std::lock_guard lock(mu_);
    latest_ = *v4;
  }
  first_.notify_all();
}

// Blocks up to `wait` until some address was recorded, then returns it, or nullopt if none came;
// waiting_ counts the callers inside for waiting().
std::optional<asio::ip::address_v4> ServerAddresses::latest(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  ++waiting_;
  first_.wait_for(lock, wait, [this] { return latest_.has_value(); });
  --waiting_;
  return latest_;
}

int ServerAddresses::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

// No route, an unspecified next hop (the route leaves without a router), loopback, multicast and
// broadcast each fail with their own reason.
Result<asio::ip::address_v4> gateway_of(const Result<InternetRoute>& route) {
  if (!route) return fail("there is no default gateway: no route to the internet", route.error());
  asio::ip::address_v4 hop(route->next_hop);
  if (hop.is_unspecified())
    return fail(
        fmt::format("there is no default gateway: the way to the internet leaves by interface {} "
                    "without a router",
                    route->interface_index));
  if (hop.is_loopback() || hop.is_multicast() || hop == asio::ip::address_v4::broadcast())
    return fail(
        fmt::format("there is no default gateway: the way to the internet goes through {}, which is no "
                    "router",
                    hop.to_string()));
  return hop;
}

std::uint32_t windows_route_metric(std::uint32_t route_offset, std::uint32_t interface_metric) {
  // Added in 64 bits and capped, so 4294967290 + 10 gives 4294967295 instead of wrapping to 4.
  const std::uint64_t sum = std::uint64_t{route_offset} + interface_metric;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

Result<std::vector<DefaultRoute>> windows_default_routes(const WindowsRouteTable& routes,
                                                         const WindowsInterfaceTable& interfaces) {
  constexpr std::uint32_t kNotFound = 1168;  // ERROR_NOT_FOUND
  // A table that is not found means no default routes, not a failure.
  if (!routes && routes.error() == kNotFound) return std::vector<DefaultRoute>{};
  if (!routes) return std::unexpected(Error::windows("GetIpForwardTable2", routes.error()));
  // Gives nullopt, which drops the route, when the interface table is not found or holds no
  // matching LUID; any other table failure gives metric 0.
  auto interface_metric = [&](std::uint64_t luid) -> std::optional<std::uint32_t> {
    if (!interfaces && interfaces.error() == kNotFound) return std::nullopt;
    if (!interfaces) return 0;
    for (const auto& i : *interfaces)
      if (i.luid == luid) return i.metric;
    return std::nullopt;
  };
  std::vector<DefaultRoute> found;
  for (const auto& row : *routes) {
    // Only rows with prefix length 0 are default routes.
    if (row.prefix_length != 0) continue;
    const auto metric = interface_metric(row.interface_luid);
    if (!metric) continue;
    found.push_back(DefaultRoute{row.interface_index, row.next_hop, windows_route_metric(row.offset, *metric)});
  }
  return found;
}

Result<InternetRoute> default_route_of(std::span<const DefaultRoute> routes, std::uint32_t interface_index) {
  const DefaultRoute* first = nullptr;
  for (const auto& r : routes) {
    // The lowest metric on this interface wins; the strict comparison keeps the first listed on a
    // tie.
    if (r.interface_index == interface_index && (first == nullptr || r.metric < first->metric)) first = &r;
  }
  if (first == nullptr) return fail(fmt::format("interface {} has no default route", interface_index));
  return InternetRoute{first->interface_index, first->next_hop};
}

Result<asio::ip::address_v4> gateway_for(const asio::ip::address_v4& server, const RouteLookup& route) {
  auto toward = route.toward(server);
  // A route toward the server with an unspecified next hop takes its gateway from the same
  // interface's default route; a failed lookup goes to gateway_of for its message.
  if (toward && asio::ip::address_v4(toward->next_hop).is_unspecified())
    return gateway_of(route.default_route(toward->interface_index));
  return gateway_of(toward);
}

Result<asio::ip::address_v4> gateway_toward(const ServerAddresses& servers, std::chrono::milliseconds wait,
                                            const RouteLookup& route) {
  auto server = servers.latest(wait);
  if (!server) return fail("there is no default gateway yet: the link has reached no server over IPv4");
  return gateway_for(*server, route);
}

Result<InternetRoute> route_from_calls(const RouteCall& newer, const RouteCall& older) {
  constexpr std::uint32_t kNotSupported = 50;  // ERROR_NOT_SUPPORTED
  auto answer = newer.call();
  const RouteCall* asked = &newer;
  // Only ERROR_NOT_SUPPORTED moves to the older call; `asked` makes the error name whichever call
  // gave it.
  if (!answer && answer.error() == kNotSupported) {
    answer = older.call();
    asked = &older;
  }
  if (!answer) return std::unexpected(Error::windows(asked->name, answer.error()));
  return *answer;
}

}  // namespace hoplark::link
