// The search for a direct path over the simulated network: which pairs of
// routers let two ends of a relayed connection talk directly, how quickly,
// and that a broken direct path falls back to the relay while the stream
// goes on.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "link_testing/sim_path_peer.h"

namespace hoplark::link {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using link_testing::name_of;
using link_testing::sim_check_key;
using link_testing::SimNetwork;
using link_testing::SimPathPeer;
using link_testing::SimPathScene;
using Router = link_testing::SimRouter;

TEST(PathSim, PhoneRouterByHostRouter) {
  for (const auto& c : link_testing::kSimRouterPairs) {
    SCOPED_TRACE(fmt::format("phone behind {}, host behind {}", name_of(c.phone), name_of(c.host)));
    SimPathScene s(c.phone, c.host);
    s.start();
    EXPECT_EQ(s.phone.maps_per_destination(), c.phone == Router::Symmetric);
    EXPECT_EQ(s.host.maps_per_destination(), c.host == Router::Symmetric);
    if (c.direct) {
      // Direct within 2 s of the candidates leaving, on both ends.
      ASSERT_TRUE(s.net.run_until(s.start_time + 2s, [&] { return s.both_direct(); }));
      // Each end reaches the other's public side, never a home address.
      EXPECT_EQ(s.phone_agent().direct()->address(), make_address("198.51.100.20"));
      EXPECT_EQ(s.host_agent().direct()->address(), make_address("203.0.113.10"));
      // And it stays direct: the keep-alive checks are answered.
      s.stream_for(20s);
      EXPECT_TRUE(s.both_direct());
      EXPECT_GT(s.phone.stream_direct, 0u);
      EXPECT_EQ(s.phone.stream_relayed, 0u);
    } else {
      // Stays relayed through several rounds, and the stream still arrives.
      s.stream_for(65s);
      s.settle();
      EXPECT_EQ(s.phone_agent().route(), PathRoute::Relay);
      EXPECT_EQ(s.host_agent().route(), PathRoute::Relay);
      EXPECT_EQ(s.phone.stream_seen.size(), s.next_seq);
      EXPECT_EQ(s.phone.stream_direct, 0u);
    }
    // Checks to the other home's address reached the sender itself: ignored.
    EXPECT_GT(s.phone.foreign_checks, 0u);
  }
}

TEST(PathSim, IPv6WithoutRoutersGoesDirect) {
  SimNetwork net;
  SimPathPeer phone(net, SimNetwork::kInternet, {make_address("2001:db8:1::2"), 7842}, sim_check_key(3, true));
  SimPathPeer host(net, SimNetwork::kInternet, {make_address("2001:db8:2::2"), 7842}, sim_check_key(3, false));
  phone.pair_with(host);
  host.pair_with(phone);
  phone.send_candidates();
  host.send_candidates();
  ASSERT_TRUE(net.run_until(net.now() + 1s, [&] {
    return phone.agent().route() == PathRoute::Direct && host.agent().route() == PathRoute::Direct;
  }));
  EXPECT_EQ(*phone.agent().direct(), udp::endpoint(make_address("2001:db8:2::2"), 7842));
}

TEST(PathSim, ABrokenDirectPathFallsBackToTheRelayAndTheStreamGoesOn) {
  SimPathScene s(Router::Home, Router::Home);
  PathTimings t;
  s.start();
  ASSERT_TRUE(s.net.run_until(s.start_time + 2s, [&] { return s.both_direct(); }));
  s.stream_for(2s);

  s.net.cut_between(make_address("203.0.113.10"), make_address("198.51.100.20"), true);
  auto cut_at = s.net.now();
  auto first_after_cut = s.next_seq;
  // In doubt after a few silent seconds: packets go both ways, so the
  // relay already carries the stream before the direct path is given up.
  s.stream_for(std::chrono::duration_cast<std::chrono::milliseconds>(t.doubt + 500ms));
  EXPECT_EQ(s.host_agent().route(), PathRoute::Both);
  auto relayed_in_doubt = s.phone.stream_relayed;
  EXPECT_GT(relayed_in_doubt, 0u);
  s.stream_for(std::chrono::duration_cast<std::chrono::milliseconds>(t.give_up - t.doubt + 1s));
  EXPECT_EQ(s.host_agent().route(), PathRoute::Relay);
  EXPECT_EQ(s.phone_agent().route(), PathRoute::Relay);
  EXPECT_FALSE(s.host_agent().direct());

  // What was lost is what went only the direct way before the doubt: every
  // packet since then arrived.
  s.settle();
  auto doubt_seq = first_after_cut + static_cast<std::uint32_t>(t.doubt / 20ms) + 1;
  for (auto seq = doubt_seq; seq < s.next_seq; ++seq) EXPECT_TRUE(s.phone.stream_seen.contains(seq)) << seq;
  EXPECT_LT(s.phone.stream_seen.size(), s.next_seq);

  // The path comes back: the next round while relayed finds it again.
  s.net.cut_between(make_address("203.0.113.10"), make_address("198.51.100.20"), false);
  EXPECT_TRUE(s.net.run_until(cut_at + t.give_up + t.new_round + 3s, [&] { return s.both_direct(); }));
}

TEST(PathSim, ForgedChecksFromTheInternetAreIgnored) {
  SimPathScene s(Router::FullCone, Router::FullCone);
  s.start();
  ASSERT_TRUE(s.net.run_until(s.start_time + 2s, [&] { return s.both_direct(); }));
  // Someone on the internet knows the host's public address and the tag
  // its checks carry, but not the connection's secret.
  auto forger_key = sim_check_key(1, true);
  forger_key.secret.fill(0);
  udp::endpoint forger{make_address("192.0.2.66"), 999};
  bool answered = false;
  s.net.bind(SimNetwork::kInternet, forger,
             [&](const udp::endpoint&, std::span<const std::uint8_t>) { answered = true; });
  auto host_public = *s.phone_agent().direct();
  auto before = s.host_agent().ignored();
  for (int i = 0; i < 5; ++i) {
    auto kind = i % 2 ? PathCheck::Kind::Answer : PathCheck::Kind::Request;
    PathCheck check{kind, {std::uint8_t(i)}, kind == PathCheck::Kind::Answer ? std::optional(forger) : std::nullopt};
    s.net.send(SimNetwork::kInternet, forger, host_public, write_path_check(check, forger_key));
  }
  s.net.run_until(s.net.now() + 1s);
  EXPECT_EQ(s.host_agent().ignored(), before + 5);
  EXPECT_FALSE(answered);
  EXPECT_EQ(s.host_agent().direct()->address(), make_address("203.0.113.10"));
}

}  // namespace
}  // namespace hoplark::link
