/*
 * Tests how the gateway to ask for a port mapping is found from the system's routes. gateway_of
 * turns a route's interface and next hop into that router's address, or into an error saying why
 * there is none. gateway_toward takes the latest IPv4 server recorded in ServerAddresses, asks a
 * RouteLookup for the route toward it, and can wait a given time for a first server. gateway_for
 * falls back on the default route of the server's interface when the route toward the server has
 * no next hop. route_from_calls asks a second route call only when the first reports that it is
 * not supported.
 */
#include "link/portmap/internet_route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base_testing/condition.h"

namespace hoplark::link {
namespace {

TEST(InternetRouteTest, TheGatewayIsTheRouteToTheInternetsRouter) {
  struct Case {
    Result<InternetRoute> route;
    std::string gateway;  // empty: none, with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {InternetRoute{12, {192, 168, 1, 1}}, "192.168.1.1", ""},
      {InternetRoute{3, {10, 0, 0, 1}}, "10.0.0.1", ""},
      {InternetRoute{7, {0, 0, 0, 0}}, "",
       "there is no default gateway: the way to the internet leaves by interface 7 without a router"},
      {InternetRoute{1, {127, 0, 0, 1}}, "",
       "there is no default gateway: the way to the internet goes through 127.0.0.1, which is no router"},
      {InternetRoute{1, {224, 0, 0, 1}}, "",
       "there is no default gateway: the way to the internet goes through 224.0.0.1, which is no router"},
      {InternetRoute{1, {255, 255, 255, 255}}, "",
       "there is no default gateway: the way to the internet goes through 255.255.255.255, which is no router"},
      {std::unexpected(Error("the network is unreachable")), "",
       "there is no default gateway: no route to the internet: the network is unreachable"},
  };
  for (const auto& c : cases) {
    auto gateway = gateway_of(c.route);
    if (c.gateway.empty()) {
      ASSERT_FALSE(gateway) << c.error;
      EXPECT_EQ(gateway.error().to_string(), c.error);
    } else {
      // The streamed text is built only when the assertion fails, which is when gateway holds an
      // error, so error() is read only then.
      ASSERT_TRUE(gateway) << c.gateway << ": " << gateway.error().to_string();
      EXPECT_EQ(gateway->to_string(), c.gateway);
    }
  }
}

TEST(InternetRouteTest, TheRouteIsAskedTowardTheServerTheLinkReachedLast) {
  struct Case {
    const char* name;
    std::vector<const char*> reached;  // in order
    const char* asked;                 // nullptr: no lookup
    std::string result;                // the gateway, or the failure
  };
  const Case cases[] = {
      {"nothing reached yet", {}, nullptr, "there is no default gateway yet: the link has reached no server over IPv4"},
      {"the relay", {"203.0.113.7"}, "203.0.113.7", "192.168.1.1"},
      {"the relay, then a discovery service", {"203.0.113.7", "198.51.100.9"}, "198.51.100.9", "192.168.1.1"},
      {"an IPv4 address in IPv6's form", {"::ffff:203.0.113.7"}, "203.0.113.7", "192.168.1.1"},
      {"IPv6 servers give no IPv4 route",
       {"2001:db8::1"},
       nullptr,
       "there is no default gateway yet: the link has reached no server over IPv4"},
      {"an IPv6 server after an IPv4 one", {"203.0.113.7", "2001:db8::1", "0.0.0.0"}, "203.0.113.7", "192.168.1.1"},
      {"a server on the link itself", {"192.168.1.30"}, "192.168.1.30", "192.168.1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerAddresses servers;
    for (const char* a : c.reached) servers.reached(asio::ip::make_address(a));
    std::vector<std::string> asked;
    RouteLookup lookup{[&](const asio::ip::address_v4& to) -> Result<InternetRoute> {
                         asked.push_back(to.to_string());
                         // The home router, except for its own subnet.
                         if ((to.to_uint() >> 8) == 0xC0A801) return InternetRoute{5, {0, 0, 0, 0}};
                         return InternetRoute{5, {192, 168, 1, 1}};
                       },
                       [](std::uint32_t) -> Result<InternetRoute> {
                         return InternetRoute{5, {192, 168, 1, 1}};
                       }};
    // With a zero wait, a link that has reached nothing gives the "yet" failure at once instead of
    // blocking.
    auto gateway = gateway_toward(servers, std::chrono::milliseconds(0), lookup);
    EXPECT_EQ(asked, c.asked ? std::vector<std::string>{c.asked} : std::vector<std::string>{});
    EXPECT_EQ(gateway ? gateway->to_string() : gateway.error().to_string(), c.result);
  }
}

// A server reached without a router (on the link itself) still leaves the
// PC's internet traffic to the router of that link: the default route of the
// interface the server is reached by, never another interface's.
TEST(InternetRouteTest, AServerOnTheLinkItselfTakesTheDefaultRouteOfItsInterface) {
  struct Case {
    const char* name;
    // What the route toward the server gives, whichever address is asked.
    Result<InternetRoute> toward_server;
    // The routes default_route_of chooses from, each given as interface, router and metric.
    std::vector<DefaultRoute> defaults;
    std::vector<std::uint32_t> default_asked;  // the interfaces whose default route was asked
    std::string result;                        // the gateway, or the failure
  };
  // Interface 9's default route has the lower metric, 5 against 25, so a choice across all
  // interfaces would give 10.8.0.1. The second and third cases show that the server's own
  // interface decides instead.
  const std::vector<DefaultRoute> home = {{5, {192, 168, 1, 1}, 25}, {9, {10, 8, 0, 1}, 5}};
  const std::vector<Case> cases = {
      {"a server beyond the router", InternetRoute{5, {192, 168, 1, 1}}, home, {}, "192.168.1.1"},
      {"a relay on the home network", InternetRoute{5, {0, 0, 0, 0}}, home, {5}, "192.168.1.1"},
      {"its interface's default route, whatever another interface's metric",
       InternetRoute{9, {0, 0, 0, 0}},
       home,
       {9},
       "10.8.0.1"},
      {"the lowest metric of its interface's default routes",
       InternetRoute{5, {0, 0, 0, 0}},
       {{5, {192, 168, 1, 254}, 50}, {5, {192, 168, 1, 1}, 10}, {5, {192, 168, 1, 2}, 30}},
       {5},
       "192.168.1.1"},
      {"an interface without a default route",
       InternetRoute{7, {0, 0, 0, 0}},
       home,
       {7},
       "there is no default gateway: no route to the internet: interface 7 has no default route"},
      {"a default route without a router (a point-to-point VPN)",
       InternetRoute{9, {0, 0, 0, 0}},
       {{9, {0, 0, 0, 0}, 0}},
       {9},
       "there is no default gateway: the way to the internet leaves by interface 9 without a router"},
      {"no route toward the server",
       std::unexpected(Error("the network is unreachable")),
       home,
       {},
       "there is no default gateway: no route to the internet: the network is unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> default_asked;
    RouteLookup lookup{[&](const asio::ip::address_v4&) { return c.toward_server; },
                       [&](std::uint32_t interface_index) {
                         default_asked.push_back(interface_index);
                         // default_route_of picks the lowest metric among that interface's routes,
                         // so interface 5 with metrics 50, 10 and 30 gives 192.168.1.1. With no
                         // route for the interface it fails and names the interface.
                         return default_route_of(c.defaults, interface_index);
                       }};
    auto gateway = gateway_for(asio::ip::make_address_v4("192.168.1.30"), lookup);
    // The default route is asked only when the route toward the server has no next hop, and it is
    // not asked at all when that route fails.
    EXPECT_EQ(default_asked, c.default_asked);
    EXPECT_EQ(gateway ? gateway->to_string() : gateway.error().to_string(), c.result);
  }
}

// The newer route call answers; the older one is asked only where the newer
// one is not supported, and a failure names the call that failed.
TEST(InternetRouteTest, TheOlderRouteCallIsAskedOnlyWhereTheNewerIsNotSupported) {
  // These are the route calls' numeric results. A failure prints its code in hex, so 1231 shows as
  // 0x000004cf and 1168 as 0x00000490.
  constexpr std::uint32_t kNotSupported = 50;
  constexpr std::uint32_t kNetworkUnreachable = 1231;
  constexpr std::uint32_t kNotFound = 1168;
  const InternetRoute newer_route{3, {192, 168, 1, 1}};
  const InternetRoute older_route{4, {10, 0, 0, 1}};
  struct Case {
    const char* name;
    RouteCallAnswer newer;
    RouteCallAnswer older;
    bool older_asked;
    std::string result;  // the route's next hop, or the failure
  };
  const Case cases[] = {
      {"the newer answers", newer_route, older_route, false, "192.168.1.1"},
      {"the newer fails", std::unexpected(kNetworkUnreachable), older_route, false, "GetBestRoute2 failed: 0x000004cf"},
      {"the newer is not supported (Wine)", std::unexpected(kNotSupported), older_route, true, "10.0.0.1"},
      {"the newer is not supported and the older fails", std::unexpected(kNotSupported), std::unexpected(kNotFound),
       true, "GetBestRoute failed: 0x00000490"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool older_asked = false;
    // Each call is a name paired with a callable, and the name labels that call's failure. The
    // older callable records that it ran, so the test can see whether a failure of the newer one
    // stopped the search.
    auto route = route_from_calls({"GetBestRoute2", [&] { return c.newer; }}, {"GetBestRoute", [&] {
                                                                                 older_asked = true;
                                                                                 return c.older;
                                                                               }});
    EXPECT_EQ(older_asked, c.older_asked);
    EXPECT_EQ(route ? asio::ip::address_v4(route->next_hop).to_string() : route.error().to_string(), c.result);
  }
}

// gateway_toward runs on another thread with a one-hour wait and no server reached. Its route's
// next hop is the asked address itself, so the gateway comes out equal to the server reached,
// 203.0.113.7.
TEST(InternetRouteTest, TheFirstServerReachedIsWaitedFor) {
  ServerAddresses servers;
  std::optional<Result<asio::ip::address_v4>> gateway;
  std::atomic<bool> answered{false};
  std::thread asking([&] {
    gateway = gateway_toward(servers, std::chrono::hours(1),
                             RouteLookup{[](const asio::ip::address_v4& to) -> Result<InternetRoute> {
                                           return InternetRoute{2, to.to_bytes()};
                                         },
                                         [](std::uint32_t) -> Result<InternetRoute> { return fail("not asked"); }});
    // A question that answers without waiting sets this, and that lets the wait below end early
    // instead of running for its full minute.
    answered = true;
  });
  // The server is reached only once the question waits for it; a question
  // that does not wait has its answer by then, and it is no gateway.
  bool waited_first = hoplark::base_testing::wait_for_condition([&] { return servers.waiting() == 1 || answered; },
                                                                std::chrono::minutes(1));
  // The server is reached only after the question is seen waiting, or after the minute runs out.
  // This way it is the wait that gets tested, and not a server that was already there.
  servers.reached(asio::ip::make_address("203.0.113.7"));
  // The join comes before the checks, so gateway is read only after the thread has written it.
  asking.join();
  ASSERT_TRUE(waited_first) << "the question neither waited nor answered";
  ASSERT_TRUE(gateway);
  ASSERT_TRUE(*gateway) << gateway->error();
  EXPECT_EQ((*gateway)->to_string(), "203.0.113.7");
}

}  // namespace
}  // namespace hoplark::link
