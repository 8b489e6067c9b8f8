#include "link/portmap/internet_route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      ASSERT_TRUE(gateway) << c.gateway << ": " << gateway.error().to_string();
      EXPECT_EQ(gateway->to_string(), c.gateway);
    }
  }
}

TEST(InternetRouteTest, TheProbeAddressIsAPublicOne) {
  asio::ip::address_v4 probe(kInternetProbeAddress);
  EXPECT_FALSE(probe.is_unspecified() || probe.is_loopback() || probe.is_multicast());
  for (auto [net, bits] : {std::pair{0x0A000000u, 8},
                           {0xAC100000u, 12},
                           {0xC0A80000u, 16},
                           {0x64400000u, 10},
                           {0xA9FE0000u, 16},
                           {0xC0000200u, 24}}) {
    auto mask = ~0u << (32 - bits);
    EXPECT_NE(probe.to_uint() & mask, net) << "a private, shared or documentation block";
  }
}

}  // namespace
}  // namespace hoplark::link
