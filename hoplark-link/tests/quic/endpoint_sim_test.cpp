// Whole endpoints over the simulated network: a phone that reached the host
// through a relay moves to a direct path where the two routers let it, and
// stays on the relay where they do not; when the direct path breaks, its
// packets go back to the relay and the stream goes on. The path snapshot
// (what the session's statistics line shows) follows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "link/paths/path_agent.h"
#include "link_testing/sim_endpoints.h"

namespace hoplark::link {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using link_testing::name_of;
using link_testing::SimEndpointScene;
using Router = link_testing::SimRouter;

const auto kPhonePublic = make_address("203.0.113.10");
const auto kHostPublic = make_address("198.51.100.20");

bool relayed(const std::optional<PathSnapshot>& path) {
  return path && path->relayed && path->address.kind == TransportAddress::Kind::Relay;
}

TEST(EndpointSim, PhoneRouterByHostRouter) {
  for (const auto& c : link_testing::kSimRouterPairs) {
    SCOPED_TRACE(fmt::format("phone behind {}, host behind {}", name_of(c.phone), name_of(c.host)));
    SimEndpointScene s(c.phone, c.host);
    ASSERT_TRUE(s.connect());
    auto connected = s.net.now();
    EXPECT_TRUE(relayed(s.host_path()));
    EXPECT_TRUE(relayed(s.phone_path()));
    if (c.direct) {
      // Direct within 3 s of the relayed connection, on both ends.
      ASSERT_TRUE(s.run_for(3s, [&] { return s.both_direct(); }));
      EXPECT_LT(s.net.now() - connected, 3s);
      // Each end reaches the other's public side, never a home address.
      EXPECT_EQ(s.host_path()->address.kind, TransportAddress::Kind::Ip);
      EXPECT_EQ(s.host_path()->address.ip.address(), kPhonePublic);
      EXPECT_EQ(s.phone_path()->address.ip.address(), kHostPublic);
      s.stream_for(10s);
      EXPECT_TRUE(s.both_direct());
    } else {
      // Through a new round of checks, and the stream still arrives.
      s.stream_for(35s);
      EXPECT_TRUE(relayed(s.host_path()));
      EXPECT_TRUE(relayed(s.phone_path()));
    }
    EXPECT_TRUE(s.all_arrived(2s));
    EXPECT_EQ(s.phone->maps_per_destination(), c.phone == Router::Symmetric);
    EXPECT_EQ(s.host->maps_per_destination(), c.host == Router::Symmetric);
    EXPECT_FALSE(s.host_conn->close_reason());
  }
}

TEST(EndpointSim, ACutDirectPathFallsBackToTheRelayAndTheStreamGoesOn) {
  SimEndpointScene s(Router::Home, Router::Home);
  PathTimings t;
  ASSERT_TRUE(s.connect());
  ASSERT_TRUE(s.run_for(3s, [&] { return s.both_direct(); }));
  s.stream_for(2s);
  auto before = s.host_path()->address;

  s.net.cut_between(kPhonePublic, kHostPublic, true);
  auto cut_at = s.net.now();
  s.stream_for(std::chrono::duration_cast<std::chrono::milliseconds>(t.give_up + 1s));
  EXPECT_TRUE(relayed(s.host_path()));
  EXPECT_TRUE(relayed(s.phone_path()));
  EXPECT_FALSE(s.host_path()->address == before);
  // Nothing the host wrote is lost: what the direct path dropped came again
  // over the relay.
  EXPECT_TRUE(s.all_arrived(3s));
  EXPECT_FALSE(s.host_conn->close_reason());
  EXPECT_FALSE(s.phone_conn->close_reason());

  // The path comes back: a later round while relayed finds it again.
  s.net.cut_between(kPhonePublic, kHostPublic, false);
  EXPECT_TRUE(s.run_for(
      std::chrono::duration_cast<std::chrono::milliseconds>(cut_at + t.give_up + t.new_round + 3s - s.net.now()),
      [&] { return s.both_direct(); }));
  s.stream_for(1s);
  EXPECT_TRUE(s.all_arrived(2s));
}

}  // namespace
}  // namespace hoplark::link
