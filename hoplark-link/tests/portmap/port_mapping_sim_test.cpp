// Port mapping on virtual time: a gateway stand-in on the simulated
// network grants, renews and refuses; the mapper renews before each grant
// ends, a changed external address gives the endpoint a new candidate and
// the host a new record, and a network whose gateway refuses logs it once.
#include <gtest/gtest.h>

#include "link/address/host_record.h"
#include "link/portmap/port_mapper.h"
#include "link_testing/sim_endpoints.h"
#include "link_testing/sim_gateway.h"

namespace hoplark::link {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using link_testing::SimEndpointScene;
using link_testing::SimGateway;
using Router = link_testing::SimRouter;

const udp::endpoint kHostInside(make_address("192.168.1.2"), 7842);

// A scene whose host router maps ports on request, and the host's mapper.
struct MappedScene {
  explicit MappedScene(Router phone = Router::Symmetric, Router host = Router::Symmetric)
      : s(phone, host), gateway(std::make_shared<SimGateway>(s.net, s.host_nat, kHostInside)) {}

  void start() {
    PortMapperOptions o;
    o.internal_port = kHostInside.port();
    o.log = [this](std::string_view line) { log.emplace_back(line); };
    o.on_change = [this](std::optional<udp::endpoint> external) {
      s.host->set_mapped(external);
      if (auto r = record.set_mapped(external, wall_ms())) records.push_back(*r);
    };
    // The stand-in answers at once: no thread needed.
    o.run_blocking = [](std::function<void()> job) { job(); };
    mapper = PortMapper::start(s.io.get_executor(), std::make_shared<link_testing::SimMappingClock>(s.net), gateway, o);
    auto via = std::make_shared<const Url>(parse_url("https://relay.example./").value());
    if (auto r = record.set_relay(via, wall_ms())) records.push_back(*r);
  }
  std::uint64_t wall_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(s.net.now().time_since_epoch()).count());
  }

  SimEndpointScene s;
  std::shared_ptr<SimGateway> gateway;
  std::shared_ptr<PortMapper> mapper;
  HostRecord record{EndpointId{}};
  std::vector<AddressRecord> records;
  std::vector<std::string> log;
};

TEST(PortMappingSim, RenewsEveryGrantBeforeItEnds) {
  MappedScene m;
  m.start();
  m.s.run_for(30min);
  ASSERT_GE(m.gateway->calls.size(), 30u);  // a 120 s grant, renewed at half
  EXPECT_FALSE(m.gateway->lapsed);
  EXPECT_TRUE(m.gateway->is_open());
  for (std::size_t i = 1; i < m.gateway->calls.size(); ++i)
    EXPECT_LT(m.gateway->calls[i].at, m.gateway->expiries[i - 1]) << "renewal " << i;
  // One address all along: one candidate change, no log line beyond the first.
  EXPECT_EQ(m.records.size(), 2u);
  EXPECT_EQ(m.log.size(), 1u);
}

TEST(PortMappingSim, AMappedHostBehindAPerDestinationRouterGoesDirect) {
  MappedScene m;
  m.start();
  ASSERT_TRUE(m.s.connect());
  ASSERT_TRUE(m.s.run_for(5s, [&] { return m.s.both_direct(); }));
  // The phone reaches the host at its mapped port.
  EXPECT_EQ(m.s.phone_path()->address.ip, udp::endpoint(make_address("198.51.100.20"), 50000));
  m.s.stream_for(5s);
  EXPECT_TRUE(m.s.all_arrived(2s));
}

TEST(PortMappingSim, ANewExternalAddressGivesANewCandidateAndANewRecord) {
  MappedScene m;
  m.start();
  ASSERT_TRUE(m.s.connect());
  ASSERT_TRUE(m.s.run_for(5s, [&] { return m.s.both_direct(); }));
  ASSERT_EQ(m.records.size(), 2u);
  ASSERT_EQ(m.records[1].addresses, (std::vector<udp::endpoint>{{make_address("198.51.100.20"), 50000}}));

  const auto moved = make_address("198.51.100.99");
  m.s.net.set_public_address(m.s.host_nat, moved);
  // Seen at the next renewal (at most half the 120 s grant); the old path
  // breaks, and the phone goes direct to the new address.
  ASSERT_TRUE(m.s.run_for(120s, [&] {
    auto p = m.s.phone_path();
    return p && !p->relayed && p->address.ip.address() == moved;
  }));
  ASSERT_EQ(m.records.size(), 3u);
  EXPECT_EQ(m.records[2].addresses, (std::vector<udp::endpoint>{{moved, 50000}}));
  EXPECT_GT(m.records[2].stamp_ms, m.records[1].stamp_ms);
}

TEST(PortMappingSim, AGatewayThatRestartsIsMappedAgain) {
  MappedScene m;
  m.start();
  m.s.run_for(50s);
  ASSERT_TRUE(m.gateway->is_open());
  m.gateway->restart();
  m.s.run_for(2min);
  // The next renewal finds the new epoch and maps again, at a new port.
  EXPECT_TRUE(m.gateway->is_open());
  EXPECT_EQ(m.mapper->external(), udp::endpoint(make_address("198.51.100.20"), 50001));
  EXPECT_NE(std::ranges::find_if(m.log, [](const std::string& l) { return l.find("lost its mappings") != l.npos; }),
            m.log.end());
}

TEST(PortMappingSim, RefusalsFallThroughToTheNextProtocolOrAreLoggedOnce) {
  struct Case {
    const char* name;
    std::set<MapProtocol> silent;
    std::map<MapProtocol, std::string> refused;
    std::optional<MapProtocol> granted_by;
  };
  const Case cases[] = {
      {"PCP grants", {}, {}, MapProtocol::Pcp},
      {"PCP refuses, NAT-PMP grants", {}, {{MapProtocol::Pcp, "not authorized"}}, MapProtocol::NatPmp},
      {"only UPnP", {MapProtocol::Pcp, MapProtocol::NatPmp}, {}, MapProtocol::Upnp},
      {"all refuse",
       {MapProtocol::NatPmp},
       {{MapProtocol::Pcp, "not authorized"}, {MapProtocol::Upnp, "ConflictInMappingEntry"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MappedScene m;
    m.gateway->silent = c.silent;
    m.gateway->refused = c.refused;
    m.start();
    m.s.run_for(2h);
    if (c.granted_by) {
      EXPECT_TRUE(m.gateway->is_open());
      ASSERT_TRUE(m.mapper->external());
      EXPECT_EQ(m.gateway->calls.back().protocol, *c.granted_by);
      ASSERT_EQ(m.log.size(), 1u);
      EXPECT_TRUE(m.log[0].starts_with("port mapping: the gateway maps port 198.51.100.20:")) << m.log[0];
    } else {
      EXPECT_FALSE(m.mapper->external());
      EXPECT_EQ(m.records.size(), 1u);  // the relay's only
      // Asked again with a growing wait, and told once.
      EXPECT_GE(m.gateway->calls.size(), 3u * 4);
      EXPECT_LE(m.gateway->calls.size(), 3u * 10);
      ASSERT_EQ(m.log.size(), 1u);
      EXPECT_TRUE(m.log[0].starts_with("port mapping: no port mapping on this network (")) << m.log[0];
      EXPECT_NE(m.log[0].find("PCP: the gateway refuses: not authorized"), std::string::npos) << m.log[0];
      EXPECT_NE(m.log[0].find("NAT-PMP: no answer"), std::string::npos) << m.log[0];
      EXPECT_NE(m.log[0].find("UPnP: the gateway refuses: ConflictInMappingEntry"), std::string::npos) << m.log[0];
    }
  }
}

TEST(PortMappingSim, StoppingDeletesTheMapping) {
  MappedScene m;
  m.start();
  m.s.run_for(10s);
  ASSERT_TRUE(m.gateway->is_open());
  bool stopped = false;
  asio::co_spawn(
      m.s.io,
      [&]() -> asio::awaitable<void> {
        co_await m.mapper->stop();
        stopped = true;
      },
      asio::detached);
  ASSERT_TRUE(m.s.run_for(1s, [&] { return stopped; }));
  EXPECT_FALSE(m.gateway->is_open());
  EXPECT_EQ(m.gateway->unmaps, 1);
  auto calls = m.gateway->calls.size();
  m.s.run_for(10min);
  EXPECT_EQ(m.gateway->calls.size(), calls);
}

TEST(MappingPlan, EpochLoss) {
  struct Case {
    std::uint32_t previous;
    std::chrono::seconds elapsed;
    std::uint32_t now;
    bool lost;
  };
  const Case cases[] = {
      {1000, 60s, 1060, false},  // on time
      {1000, 60s, 1054, false},  // a slow clock, within 1/8
      {1000, 60s, 1049, true},   // moved on too little
      {1000, 60s, 3, true},      // started again
      {1000, 0s, 999, true},     // went back
      {0, 1s, 0, false},         // rounding
  };
  for (const auto& c : cases)
    EXPECT_EQ(epoch_lost(c.previous, c.elapsed, c.now), c.lost)
        << c.previous << " " << c.elapsed.count() << " " << c.now;
}

TEST(HostRecord, EveryChangeIsStampedLaterThanTheLast) {
  HostRecord record(EndpointId{});
  EXPECT_FALSE(record.set_mapped(udp::endpoint(make_address("198.51.100.20"), 50000), 1000));
  auto via = std::make_shared<const Url>(parse_url("https://relay.example./").value());
  auto a = record.set_relay(via, 1000);
  auto b = record.set_mapped(std::nullopt, 1000);                                        // the same millisecond
  auto c = record.set_mapped(udp::endpoint(make_address("198.51.100.21"), 50000), 900);  // a clock set back
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->addresses.size(), 1u);  // the mapping told before the relay
  EXPECT_TRUE(b->addresses.empty());
  EXPECT_LT(a->stamp_ms, b->stamp_ms);
  EXPECT_LT(b->stamp_ms, c->stamp_ms);
  EXPECT_EQ(c->relays, std::vector<std::string>{"https://relay.example./"});
}

}  // namespace
}  // namespace hoplark::link
