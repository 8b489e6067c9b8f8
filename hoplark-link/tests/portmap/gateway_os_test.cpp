// The system's own routes: the router of the default route the system takes
// first (each, where several have the lowest metric) is itself on the link (its route has no next hop, whichever of the
// system's route calls answers), so a server there is given that same router
// to ask.
#include "link/portmap/gateway_os.h"

#include <gtest/gtest.h>

#include "portmap/first_default_router.h"

namespace hoplark::link {
namespace {

TEST(GatewayOsTest, TheDefaultRouterIsOnTheLinkAndAServerThereIsGivenIt) {
  auto routes = default_routes();
  ASSERT_TRUE(routes) << routes.error();
  if (check_first_default_routers(*routes, route_toward).empty())
    GTEST_SKIP() << "this machine has no default route through a router";
}

}  // namespace
}  // namespace hoplark::link
