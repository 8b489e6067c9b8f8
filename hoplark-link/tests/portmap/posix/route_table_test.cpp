// The default gateway as Linux's route table gives it: the default route
// that is up and goes through a gateway, the lowest metric when several are.
#include <gtest/gtest.h>

#include "link/portmap/posix/route_table.h"

namespace hoplark::link {
namespace {

constexpr const char* kHead = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(RouteTable, TheDefaultRouteWithTheLowestMetric) {
  struct Case {
    const char* name;
    std::string rows;
    const char* gateway;  // nullptr: none
  };
  // Addresses as the kernel prints them: 192.168.1.1 is 0101A8C0 on this
  // (little-endian) machine.
  const Case cases[] = {
      {"one default route",
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "192.168.1.1"},
      {"the lower metric wins",
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t FE02000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "10.0.2.254"},
      {"a route that is down", "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", nullptr},
      {"a default route without a gateway", "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", nullptr},
      {"only a subnet route", "eth0\t0001A8C0\t0101A8C0\t0003\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", nullptr},
      {"a garbled row", "eth0\t00000000\tzz\t0003\t0\t0\t100\t00000000\t0\t0\t0\neth0\t00000000\n", nullptr},
      {"no rows", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gateway = default_gateway_in(std::string(kHead) + c.rows);
    if (c.gateway == nullptr) {
      EXPECT_FALSE(gateway) << gateway->to_string();
    } else {
      ASSERT_TRUE(gateway);
      EXPECT_EQ(gateway->to_string(), c.gateway);
    }
  }
}

}  // namespace
}  // namespace hoplark::link
