// What the port mapping must make of a PC's routes, checked the same way on
// the system's own and on route tables written out: the router of the
// default route the system takes first is on that route's link, and a server
// there (the router itself) is given that router to ask. With two
// interfaces to one router (a docked laptop) the system takes the one of
// the lower metric, wherever the table lists it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <asio/ip/address_v4.hpp>

#include "link/portmap/internet_route.h"

namespace hoplark::link {

// Of the default routes through a router, the one of the lowest metric; of
// equals, the first in the table, as the port mapping takes them on one
// interface. None when no default route has a router.
inline const DefaultRoute* first_default_router(std::span<const DefaultRoute> routes) {
  const DefaultRoute* first = nullptr;
  for (const auto& r : routes) {
    if (asio::ip::address_v4(r.next_hop).is_unspecified()) continue;
    if (first == nullptr || r.metric < first->metric) first = &r;
  }
  return first;
}

// Checks that route lookups `toward` and the default routes `routes` give,
// for the router of the first default route, the answers above. False when
// there is no such router, so nothing was checked.
inline bool check_first_default_router(
    std::span<const DefaultRoute> routes,
    const std::function<Result<InternetRoute>(const asio::ip::address_v4&)>& toward) {
  const auto* first = first_default_router(routes);
  if (first == nullptr) return false;
  const asio::ip::address_v4 router(first->next_hop);
  SCOPED_TRACE("the router " + router.to_string());

  auto way = toward(router);
  if (!way) {
    ADD_FAILURE() << "no route toward the router: " << way.error();
    return true;
  }
  EXPECT_EQ(asio::ip::address_v4(way->next_hop).to_string(), "0.0.0.0") << "the router is on the link";
  // The system goes by the interface of the first default route, or by one
  // whose default route through the same router has the same metric: which
  // of equals the system prefers, the table does not tell (Windows adds
  // each interface's own metric).
  bool among_first = false;
  for (const auto& r : routes)
    among_first = among_first || (r.interface_index == way->interface_index && r.next_hop == first->next_hop &&
                                  r.metric == first->metric);
  EXPECT_TRUE(among_first) << "the router is reached by interface " << way->interface_index << ", not by "
                           << first->interface_index << ", whose default route through it the system takes first";

  // A server on that link is given the router of that interface's default
  // route of the lowest metric (the first of equals).
  const DefaultRoute* expected = nullptr;
  for (const auto& r : routes) {
    if (r.interface_index == way->interface_index && (expected == nullptr || r.metric < expected->metric))
      expected = &r;
  }
  RouteLookup lookup{toward, [&](std::uint32_t interface_index) { return default_route_of(routes, interface_index); }};
  auto gateway = gateway_for(router, lookup);
  EXPECT_EQ(gateway ? gateway->to_string() : gateway.error().to_string(),
            expected ? asio::ip::address_v4(expected->next_hop).to_string()
                     : "a default route of interface " + std::to_string(way->interface_index));
  return true;
}

}  // namespace hoplark::link
