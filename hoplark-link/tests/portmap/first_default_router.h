// What the port mapping must make of a PC's routes, checked the same way on
// the system's own and on route tables written out: the router of the
// default route the system takes first is on that route's link, and a server
// there (the router itself) is given that router to ask. The system takes
// first the default route of the lowest metric, the metric it compares
// (DefaultRoute::metric: on Windows the route's offset plus its interface's
// metric), wherever the table lists it: with two interfaces to one router (a
// docked laptop) that is the one of the lower metric.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "link/portmap/internet_route.h"

namespace hoplark::link {

// The routers of the default routes through a router that have the lowest
// metric, in table order, each once: the system takes one of their routes
// first. Of two or more, which one the table does not tell (Windows does not
// say how it orders routes of one metric), so each is one the system may
// take. None when no default route has a router.
inline std::vector<asio::ip::address_v4> first_default_routers(std::span<const DefaultRoute> routes) {
  std::vector<asio::ip::address_v4> routers;
  std::uint32_t lowest = 0;
  for (const auto& r : routes) {
    const asio::ip::address_v4 router(r.next_hop);
    if (router.is_unspecified()) continue;
    if (routers.empty() || r.metric < lowest) {
      routers.assign({router});
      lowest = r.metric;
    } else if (r.metric == lowest && std::find(routers.begin(), routers.end(), router) == routers.end()) {
      routers.push_back(router);
    }
  }
  return routers;
}

// Checks that route lookups `toward` and the default routes `routes` give,
// for each router that the system may take first, the answers above. The
// routers checked, in table order: none when no default route has a router,
// so nothing was checked.
inline std::vector<std::string> check_first_default_routers(
    std::span<const DefaultRoute> routes,
    const std::function<Result<InternetRoute>(const asio::ip::address_v4&)>& toward) {
  std::vector<std::string> checked;
  const auto routers = first_default_routers(routes);
  std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
  for (const auto& r : routes)
    if (!asio::ip::address_v4(r.next_hop).is_unspecified()) lowest = std::min(lowest, r.metric);
  for (const auto& router : routers) {
    checked.push_back(router.to_string());
    SCOPED_TRACE("the router " + router.to_string());
    auto way = toward(router);
    if (!way) {
      ADD_FAILURE() << "no route toward the router: " << way.error();
      continue;
    }
    EXPECT_EQ(asio::ip::address_v4(way->next_hop).to_string(), "0.0.0.0") << "the router is on the link";
    // The system reaches the router by an interface whose default route
    // through it is of the lowest metric.
    bool among_first = false;
    for (const auto& r : routes)
      among_first = among_first || (r.interface_index == way->interface_index &&
                                    asio::ip::address_v4(r.next_hop) == router && r.metric == lowest);
    EXPECT_TRUE(among_first) << "the router is reached by interface " << way->interface_index
                             << ", which has no default route through it of the lowest metric, " << lowest
                             << ": the system takes another first";

    // A server on that link is given the router of that interface's default
    // route of the lowest metric (the first listed of equals).
    const DefaultRoute* expected = nullptr;
    for (const auto& r : routes) {
      if (r.interface_index == way->interface_index && (expected == nullptr || r.metric < expected->metric))
        expected = &r;
    }
    RouteLookup lookup{toward,
                       [&](std::uint32_t interface_index) { return default_route_of(routes, interface_index); }};
    auto gateway = gateway_for(router, lookup);
    EXPECT_EQ(gateway ? gateway->to_string() : gateway.error().to_string(),
              expected ? asio::ip::address_v4(expected->next_hop).to_string()
                       : "a default route of interface " + std::to_string(way->interface_index));
  }
  return checked;
}

}  // namespace hoplark::link
