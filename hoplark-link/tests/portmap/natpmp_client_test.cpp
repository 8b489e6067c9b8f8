// Our NAT-PMP client on a real UDP socket against a gateway that answers in
// NAT-PMP's bytes: it maps, renews at the same port and deletes; it reads
// the gateway's refusals, survives lost requests and stray answers, and says
// when the gateway speaks PCP instead or says nothing. The mapper on top of
// it maps, logs under its part's name and deletes the mapping when stopped.
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/io_context.hpp>

#include "base/runtime.h"
#include "link/portmap/port_mapper.h"
#include "link/portmap/router_gateway.h"
#include "link_testing/natpmp_gateway.h"

namespace hoplark::link {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using link_testing::NatPmpGateway;

std::shared_ptr<MappingGateway> natpmp_only(const NatPmpGateway& gateway, std::chrono::milliseconds wait = 5s) {
  RouterGatewayOptions o;
  o.wait = wait;
  o.pcp = false;
  o.upnp = false;
  o.gateway_at = gateway.endpoint();
  return make_router_gateway(o);
}

TEST(NatPmpClient, MapsRenewsAtTheSamePortAndDeletes) {
  NatPmpGateway gateway({});
  auto client = natpmp_only(gateway);

  auto first = client->map(MapProtocol::NatPmp, 7842, 7200s, std::nullopt);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->external, udp::endpoint(make_address("198.51.100.20"), 7842));
  EXPECT_EQ(first->lifetime, 3600s);  // the gateway's own limit
  EXPECT_EQ(first->epoch, 1000u);

  const udp::endpoint previous(make_address("198.51.100.20"), 40001);
  auto renewed = client->map(MapProtocol::NatPmp, 7842, 7200s, previous);
  ASSERT_TRUE(renewed) << renewed.error().to_string();
  EXPECT_EQ(renewed->external, previous);

  ASSERT_TRUE(client->unmap(MapProtocol::NatPmp, 7842, previous));

  auto asked = gateway.requests();
  ASSERT_EQ(asked.size(), 5u);
  // The address first, then the mapping, each time.
  EXPECT_EQ(asked[0].bytes, (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(asked[1].opcode, 1);
  EXPECT_EQ(asked[1].internal_port, 7842);
  EXPECT_EQ(asked[1].suggested_port, 7842);
  EXPECT_EQ(asked[1].lifetime, 7200u);
  EXPECT_EQ(asked[2].opcode, 0);
  EXPECT_EQ(asked[3].suggested_port, 40001);
  // A deletion: the internal port, no suggestion, no lifetime.
  EXPECT_EQ(asked[4].bytes, (std::vector<std::uint8_t>{0, 1, 0, 0, 0x1e, 0xa2, 0, 0, 0, 0, 0, 0}));
}

TEST(NatPmpClient, WhatEachGatewayGives) {
  struct Case {
    const char* name;
    NatPmpGateway::Behaviour behaviour;
    const char* refusal;  // nullptr: a mapping
  };
  const Case cases[] = {
      {"the first two requests lost", {.ignore_first = 2}, nullptr},
      {"a stray answer before each", {.stray_first = true}, nullptr},
      {"refused", {.result = 2}, "the gateway refuses: not authorized or refused"},
      {"refused with the head alone", {.result = 3, .refused_head_only = true}, "the gateway refuses: network failure"},
      {"no external address yet", {.external = {0, 0, 0, 0}}, "external address 0.0.0.0"},
      {"a PCP-only gateway", {.speaks_pcp = true}, "the gateway speaks PCP, not NAT-PMP"},
      {"silent", {.ignore_first = 1000}, "no answer from 127.0.0.1 within 1500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NatPmpGateway gateway(c.behaviour);
    // Only the silent gateway waits its limit out, and its text names it; any
    // other case ends when its answer comes, so a busy machine has a minute.
    const bool silent = c.behaviour.ignore_first >= 1000;
    auto got = natpmp_only(gateway, silent ? 1500ms : 60s)->map(MapProtocol::NatPmp, 7842, 7200s, std::nullopt);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->external, udp::endpoint(make_address("198.51.100.20"), 7842));
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().to_string().find(c.refusal), std::string::npos) << got.error().to_string();
    }
  }
}

TEST(NatPmpClient, APortNothingListensOnIsToldApartFromSilence) {
  // A port that was just free: nothing listens there, and the system says so.
  udp::endpoint closed;
  {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(make_address("127.0.0.1"), 0));
    closed = s.local_endpoint();
  }
  for (auto protocol : {MapProtocol::Pcp, MapProtocol::NatPmp}) {
    SCOPED_TRACE(std::string(protocol_name(protocol)));
    RouterGatewayOptions o;
    o.wait = 30s;
    o.upnp = false;
    o.gateway_at = closed;
    auto got = make_router_gateway(o)->map(protocol, 7842, 7200s, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              fmt::format("the gateway refuses {} (nothing listens)", protocol_name(protocol)));
  }
}

TEST(NatPmpClient, TheMapperMapsThroughItAndDeletesOnStop) {
  NatPmpGateway gateway({});
  Runtime rt(2);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<udp::endpoint> external;
  std::vector<std::string> log;
  PortMapperOptions o;
  o.internal_port = 7842;
  o.on_change = [&](std::optional<udp::endpoint> now) {
    std::lock_guard lock(mu);
    external = now;
    cv.notify_all();
  };
  o.log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    log.emplace_back(line);
  };
  auto mapper = PortMapper::start(rt.executor(), steady_mapping_clock(rt.executor()), natpmp_only(gateway), o);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return external.has_value(); });
    EXPECT_EQ(*external, udp::endpoint(make_address("198.51.100.20"), 7842));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with("port mapping: the gateway maps port 198.51.100.20:7842 with NAT-PMP")) << log[0];
  }
  block_on(rt, [](std::shared_ptr<PortMapper> m) -> asio::awaitable<bool> {
    co_await m->stop();
    co_return true;
  }(mapper));
  auto asked = gateway.requests();
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked.back().lifetime, 0u);
  EXPECT_EQ(asked.back().internal_port, 7842);
}

}  // namespace
}  // namespace hoplark::link
