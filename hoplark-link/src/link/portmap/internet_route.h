// Which router to ask for a port mapping: the one the link's packets leave
// through toward the servers it uses. The lowest-metric default route of any
// interface is not that: with Wi-Fi and Ethernet both up, or a VPN, it is
// whichever interface the metrics happen to favour. Nor is the route toward
// some well-known public address: VPN clients often send such addresses
// through their tunnel while the relay's own traffic goes out the local
// router, or the other way round. The system's route lookup for the address
// of the relay or discovery service the link reached answers the question
// the way the link's packets themselves are routed.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include "base/error.h"

namespace hoplark::link {

// Where the link's own traffic went last over IPv4: the relay it keeps its
// connection to, or a discovery service it asked. Told by the link's relay
// side, read by the port mapping's thread.
class ServerAddresses {
 public:
  // Remembers `server` when it is an IPv4 address (or an IPv4 address mapped
  // into IPv6); the mapping the router gives is IPv4's alone.
  void reached(const asio::ip::address& server);
  // The latest one, waiting up to `wait` for a first one: the port mapping
  // starts beside the link, a moment before the link reaches its relay.
  std::optional<asio::ip::address_v4> latest(std::chrono::milliseconds wait = {}) const;
  // How many callers of latest() wait for a first server now: lets a test
  // reach a server only once the wait has begun.
  int waiting() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable first_;
  std::optional<asio::ip::address_v4> latest_;
  mutable int waiting_ = 0;
};

// The route the system would take toward an address.
struct InternetRoute {
  std::uint32_t interface_index = 0;
  // 0.0.0.0 when the route has no router: the address counts as on the
  // interface's own link (a server in the same home network, a
  // point-to-point VPN, a PC with a public address).
  std::array<std::uint8_t, 4> next_hop{};
};

// A default route (0.0.0.0/0) of the system's route table.
struct DefaultRoute {
  std::uint32_t interface_index = 0;
  std::array<std::uint8_t, 4> next_hop{};
  // The metric the system compares when it chooses between routes: Linux's
  // is the route's own; Windows' is windows_route_metric.
  std::uint32_t metric = 0;
};

// The metric Windows compares between routes: a route's own metric
// (MIB_IPFORWARD_ROW2.Metric) is only an offset, which Windows adds to the
// metric of the route's interface (MIB_IPINTERFACE_ROW.Metric). So a cable
// whose default route has a hand-set offset still wins over Wi-Fi's route
// of offset 0 when the cable's interface metric is lower by more. Saturates
// rather than wrap.
std::uint32_t windows_route_metric(std::uint32_t route_offset, std::uint32_t interface_metric);

// A row of Windows' IPv4 route table (MIB_IPFORWARD_ROW2), as far as the
// default routes go.
struct WindowsRouteRow {
  std::uint64_t interface_luid = 0;
  std::uint32_t interface_index = 0;
  std::uint8_t prefix_length = 0;
  // 0.0.0.0 for a route on the link.
  std::array<std::uint8_t, 4> next_hop{};
  // The route's own metric, an offset on its interface's.
  std::uint32_t offset = 0;
};

// An interface's metric (MIB_IPINTERFACE_ROW).
struct WindowsInterfaceMetric {
  std::uint64_t luid = 0;
  std::uint32_t metric = 0;
};

// What each of Windows' two table reads answered: the table, or the call's
// Windows error.
using WindowsRouteTable = std::expected<std::vector<WindowsRouteRow>, std::uint32_t>;
using WindowsInterfaceTable = std::expected<std::vector<WindowsInterfaceMetric>, std::uint32_t>;

// The default routes of Windows' route table, each with the metric Windows
// compares, or the route table's error. Either read answers "not found"
// (ERROR_NOT_FOUND) for a table without a row, which is an empty table
// rather than a failure. No other error of the interface table fails them:
// the route table alone still names every router, so where the interfaces'
// metrics cannot be read (Wine keeps none: it answers that the call is not
// supported) a route's own metric is all that is compared. A route whose
// interface the interface table lacks is left out: the interface went away
// between the two reads, its routes with it.
Result<std::vector<DefaultRoute>> windows_default_routes(const WindowsRouteTable& routes,
                                                         const WindowsInterfaceTable& interfaces);

// The default route of the interface `interface_index` that the system
// takes first, the one of the lowest metric (the first listed of equals:
// which of those the system takes, neither system's table tells), or why
// that interface has none. Routes of one interface share its interface
// metric, so Windows' offsets alone would rank them the same.
Result<InternetRoute> default_route_of(std::span<const DefaultRoute> routes, std::uint32_t interface_index);

// The system's route lookups; nothing is sent to any address.
struct RouteLookup {
  // The route toward an address.
  std::function<Result<InternetRoute>(const asio::ip::address_v4&)> toward;
  // The default route of one interface (default_route_of).
  std::function<Result<InternetRoute>(std::uint32_t interface_index)> default_route;
};

// The gateway of that route, or why it has none to ask.
Result<asio::ip::address_v4> gateway_of(const Result<InternetRoute>& route);

// The gateway to ask for the route toward `server`: that route's router.
// A server on the link itself (a relay used by its LAN address) is reached
// without one, yet the PC's internet traffic leaves by a router of that same
// link: then the gateway of the default route of the interface the server
// is reached by.
Result<asio::ip::address_v4> gateway_for(const asio::ip::address_v4& server, const RouteLookup& route);

// gateway_for the server the link reached last, waiting up to `wait` for
// one. Until the link has reached a server over IPv4, there is no route to
// ask about.
Result<asio::ip::address_v4> gateway_toward(const ServerAddresses& servers, std::chrono::milliseconds wait,
                                            const RouteLookup& route);

// What one of the system's route calls answered: the route, or the call's
// Windows error.
using RouteCallAnswer = std::expected<InternetRoute, std::uint32_t>;

// One of two calls that answer the same question, by name.
struct RouteCall {
  std::string_view name;
  std::function<RouteCallAnswer()> call;
};

// The route from `newer`; `older` is asked only when `newer` answers that it
// is not supported (Wine has no GetBestRoute2), so that a failure names the
// call that really failed, with its error.
Result<InternetRoute> route_from_calls(const RouteCall& newer, const RouteCall& older);

}  // namespace hoplark::link
