// The route toward an address as Linux's route table gives it: of the routes
// that are up and cover the address, the longest prefix, then the lowest
// metric; its gateway, or none when the address is on the link. And the
// default routes, where a server on the link finds the router to the
// internet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "link/portmap/posix/route_table.h"
#include "portmap/first_default_router.h"

namespace hoplark::link {
namespace {

constexpr const char* kHead = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Addresses as the kernel prints them: 192.168.1.1 is 0101A8C0 on this
// (little-endian) machine.
constexpr const char* kHome =
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
// A VPN that takes the whole internet with two half routes through its
// tunnel, and keeps its own server's address on the home router.
constexpr const char* kVpn =
    "tun0\t00000000\t0100080A\t0003\t0\t0\t0\t00000080\t0\t0\t0\n"
    "tun0\t00000080\t0100080A\t0003\t0\t0\t0\t00000080\t0\t0\t0\n"
    "eth0\t0A7100CB\t0101A8C0\t0007\t0\t0\t0\tFFFFFFFF\t0\t0\t0\n";

TEST(RouteTable, TheRouteTowardTheAddress) {
  struct Case {
    const char* name;
    std::string rows;
    const char* destination;
    const char* interface;  // nullptr: no route
    const char* next_hop;
  };
  const Case cases[] = {
      {"through the default route", kHome, "198.51.100.7", "eth0", "192.168.1.1"},
      {"on the home link", kHome, "192.168.1.20", "eth0", "0.0.0.0"},
      {"the lower metric wins",
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t FE02000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "198.51.100.7", "eth0", "10.0.2.254"},
      {"a VPN's half routes beat the default route", std::string(kHome) + kVpn, "198.51.100.7", "tun0", "10.8.0.1"},
      {"a host route beats the VPN's", std::string(kHome) + kVpn, "203.0.113.10", "eth0", "192.168.1.1"},
      {"a route that is down", "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", "198.51.100.7",
       nullptr, nullptr},
      {"a default route without a gateway", "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
       "198.51.100.7", "tun0", "0.0.0.0"},
      {"a rejecting route", std::string(kHome) + "*\t006433C6\t00000000\t0201\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       "198.51.100.7", nullptr, nullptr},
      {"only a subnet route elsewhere", "eth0\t0001A8C0\t0101A8C0\t0003\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "198.51.100.7", nullptr, nullptr},
      {"a garbled row", "eth0\t00000000\tzz\t0003\t0\t0\t100\t00000000\t0\t0\t0\neth0\t00000000\n", "198.51.100.7",
       nullptr, nullptr},
      {"no rows", "", "198.51.100.7", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto route = route_in(std::string(kHead) + c.rows, asio::ip::make_address_v4(c.destination));
    if (c.interface == nullptr) {
      EXPECT_FALSE(route) << route->interface << " " << route->next_hop.to_string();
    } else {
      ASSERT_TRUE(route);
      EXPECT_EQ(route->interface, c.interface);
      EXPECT_EQ(route->next_hop.to_string(), c.next_hop);
    }
  }
}

TEST(RouteTable, TheDefaultRoutes) {
  struct Case {
    const char* name;
    std::string rows;
    std::vector<std::string> routes;  // interface, gateway and metric of each, in table order
  };
  const Case cases[] = {
      {"the home router", kHome, {"eth0 192.168.1.1 100"}},
      {"a VPN's half routes are no default routes", std::string(kHome) + kVpn, {"eth0 192.168.1.1 100"}},
      {"one of each interface",
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\tFE02000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       {"wlan0 192.168.1.1 600", "eth0 10.0.2.254 100"}},
      {"without a gateway", "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", {"tun0 0.0.0.0 0"}},
      {"down", "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", {}},
      {"rejecting", "*\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n", {}},
      {"no rows", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> routes;
    for (const auto& r : default_routes_in(std::string(kHead) + c.rows))
      routes.push_back(r.interface + " " + r.next_hop.to_string() + " " + std::to_string(r.metric));
    EXPECT_EQ(routes, c.routes);
  }
}

// The port mapping's answer for a server on the link of the first default
// route (of each, where several have the lowest metric), on tables the
// system's calls would read: the routes through this reader, the interfaces
// numbered as the system would.
TEST(RouteTable, TheRouterOfTheFirstDefaultRouteIsGivenForAServerOnItsLink) {
  const std::vector<std::string> interfaces = {"lo", "eth0", "wlan0", "tun0"};
  auto index_of = [&](const std::string& name) {
    return static_cast<std::uint32_t>(std::find(interfaces.begin(), interfaces.end(), name) - interfaces.begin() + 1);
  };
  // A docked laptop: cable and Wi-Fi to one router, the cable of the lower
  // metric.
  constexpr const char* kCable =
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  constexpr const char* kWifi =
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n";
  struct Case {
    const char* name;
    std::string rows;
    std::vector<std::string> routers;  // those the system may take first, each checked
  };
  const Case cases[] = {
      {"one router", kHome, {"192.168.1.1"}},
      {"a docked laptop, the cable listed first", std::string(kCable) + kWifi, {"192.168.1.1"}},
      {"a docked laptop, the Wi-Fi listed first", std::string(kWifi) + kCable, {"192.168.1.1"}},
      {"two routers, the second of the lower metric",
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
       "wlan0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "wlan0\t0000000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       {"10.0.0.1"}},
      {"two default routes of one interface, the second of the lower metric",
       "eth0\t00000000\tFE01A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       {"192.168.1.1"}},
      {"two default routes of one interface and one metric",
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t0201A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       {"192.168.1.1", "192.168.1.2"}},
      {"a VPN's default route without a router beside the home router",
       std::string("tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n") + kHome,
       {"192.168.1.1"}},
      {"no router at all", "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = std::string(kHead) + c.rows;
    std::vector<DefaultRoute> routes;
    for (const auto& r : default_routes_in(table))
      routes.push_back(DefaultRoute{index_of(r.interface), r.next_hop.to_bytes(), r.metric});
    auto toward = [&](const asio::ip::address_v4& to) -> Result<InternetRoute> {
      auto route = route_in(table, to);
      if (!route) return fail("no route to " + to.to_string());
      return InternetRoute{index_of(route->interface), route->next_hop.to_bytes()};
    };
    EXPECT_EQ(check_first_default_routers(routes, toward), c.routers);
  }
}

}  // namespace
}  // namespace hoplark::link
