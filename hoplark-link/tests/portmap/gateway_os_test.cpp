// The system's own routes: the router of a default route is itself on the
// link (its route has no next hop, whichever of the system's route calls
// answers), so a server there is given that same router to ask.
#include "link/portmap/gateway_os.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace hoplark::link {
namespace {

TEST(GatewayOsTest, TheDefaultRouterIsOnTheLinkAndAServerThereIsGivenIt) {
  auto routes = default_routes();
  ASSERT_TRUE(routes) << routes.error();
  const DefaultRoute* through_router = nullptr;
  for (const auto& r : *routes) {
    if (!asio::ip::address_v4(r.next_hop).is_unspecified()) through_router = &r;
  }
  if (through_router == nullptr) GTEST_SKIP() << "this machine has no default route through a router";
  auto first = default_route_of(*routes, through_router->interface_index);
  ASSERT_TRUE(first) << first.error();
  const asio::ip::address_v4 router(first->next_hop);
  if (router.is_unspecified()) GTEST_SKIP() << "the interface's first default route has no router";

  auto toward = route_toward(router);
  ASSERT_TRUE(toward) << toward.error();
  EXPECT_EQ(toward->interface_index, through_router->interface_index);
  EXPECT_EQ(asio::ip::address_v4(toward->next_hop).to_string(), "0.0.0.0")
      << "the route toward the router " << router.to_string();

  RouteLookup system{route_toward,
                     [&](std::uint32_t interface_index) { return default_route_of(*routes, interface_index); }};
  auto gateway = gateway_for(router, system);
  ASSERT_TRUE(gateway) << gateway.error();
  EXPECT_EQ(gateway->to_string(), router.to_string());
}

}  // namespace
}  // namespace hoplark::link
