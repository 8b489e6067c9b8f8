// The relay's address-discovery service on loopback with real endpoints: a
// client is told where its packets come from, by each service, and told
// again when its router moves it to a new port; two services that see
// different ports show a router that maps per destination; the service
// speaks its own protocol name only. On a simulated network: how many
// clients one address may hold, and the idle limit.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/runtime.h"
#include "base_testing/condition.h"
#include "link/quic/quic.h"
#include "link/relay/address_discovery.h"
#include "link_testing/sim_endpoints.h"
#include "link_testing/sim_network.h"
#include "relay/discovery.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using hoplark::base_testing::wait_for_condition;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// A router on loopback in front of one client: the client sends to one front
// address per service, and the router sends on from its outside socket (one
// for every destination, or one per destination) and brings the answers
// back. rebind() moves it to new outside ports, as a router does that lost
// its mappings.
class LoopRouter {
 public:
  LoopRouter(bool per_destination, std::vector<udp::endpoint> services)
      : per_destination_(per_destination), services_(std::move(services)) {
    for (std::size_t i = 0; i < services_.size(); ++i) {
      fronts_.push_back(std::make_shared<udp::socket>(io_, udp::endpoint(kLoopback, 0)));
      asio::co_spawn(io_, from_client(i), asio::detached);
    }
    open_outside();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopRouter() {
    asio::post(io_, [this] {
      for (auto& s : fronts_) s->close();
      for (auto& s : outside_) s->close();
    });
    thread_.join();
  }
  udp::endpoint front(std::size_t i) const { return fronts_[i]->local_endpoint(); }
  void rebind() {
    asio::post(io_, [this] {
      for (auto& s : outside_) s->close();
      open_outside();
    });
  }

 private:
  static constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

  void open_outside() {
    outside_.clear();
    for (std::size_t i = 0; i < (per_destination_ ? services_.size() : 1); ++i) {
      outside_.push_back(std::make_shared<udp::socket>(io_, udp::endpoint(kLoopback, 0)));
      asio::co_spawn(io_, from_service(outside_.back()), asio::detached);
    }
  }
  asio::awaitable<void> from_client(std::size_t i) {
    auto front = fronts_[i];
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await front->async_receive_from(asio::buffer(buf), client_, kTuple);
      if (!front->is_open()) co_return;
      if (ec) continue;
      std::error_code ignored;
      outside_[per_destination_ ? i : 0]->send_to(asio::buffer(buf.data(), n), services_[i], 0, ignored);
    }
  }
  asio::awaitable<void> from_service(std::shared_ptr<udp::socket> outside) {
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await outside->async_receive_from(asio::buffer(buf), from, kTuple);
      if (!outside->is_open()) co_return;
      if (ec) continue;
      for (std::size_t i = 0; i < services_.size(); ++i) {
        std::error_code ignored;
        if (services_[i] == from) fronts_[i]->send_to(asio::buffer(buf.data(), n), client_, 0, ignored);
      }
    }
  }

  bool per_destination_;
  std::vector<udp::endpoint> services_;
  asio::io_context io_;
  std::vector<std::shared_ptr<udp::socket>> fronts_;
  std::vector<std::shared_ptr<udp::socket>> outside_;
  udp::endpoint client_;
  std::thread thread_;
};

class DiscoveryTest : public ::testing::Test {
 protected:
  std::shared_ptr<DiscoveryService> service(const std::function<void(DiscoveryOptions&)>& more = {}) {
    DiscoveryOptions o;
    o.listen = {udp::endpoint(kLoopback, 0)};
    if (more) more(o);
    auto s = DiscoveryService::start(rt_.new_strand(), o);
    EXPECT_TRUE(s) << s.error();
    return *s;
  }
  link::QuicEndpoint client(std::vector<std::string> alpns = {},
                            std::chrono::milliseconds keep_alive = link::QuicSettings{}.keep_alive) {
    auto settings = link::QuicSettings::minimal();
    settings.disable_relays();
    settings.set_alpns(std::move(alpns));
    settings.keep_alive = keep_alive;
    EXPECT_TRUE(settings.set_bind_address(udp::endpoint(kLoopback, 0)));
    return link::QuicEndpoint::bind(rt_.new_strand(), std::move(settings)).value();
  }
  Result<link::QuicConnection> discover(link::QuicEndpoint& ep, udp::endpoint at) {
    return block_on(rt_, ep.discover(at));
  }
  static udp::endpoint v4_of(const link::QuicEndpoint& ep) {
    for (const auto& a : ep.local_addresses())
      if (a.address().is_v4()) return a;
    return {};
  }

  Runtime rt_{2, 1};
};

TEST_F(DiscoveryTest, EachServiceTellsTheClientWhereItsPacketsComeFrom) {
  auto a = service(), b = service();
  auto ep = client();
  auto to_a = discover(ep, a->local());
  ASSERT_TRUE(to_a) << to_a.error();
  auto to_b = discover(ep, b->local());
  ASSERT_TRUE(to_b) << to_b.error();
  ASSERT_TRUE(wait_for_condition([&] { return ep.observations().size() == 2; }, 1min));
  auto seen = ep.observations();
  EXPECT_EQ(seen[0], (link::Observation{a->local(), v4_of(ep)}));
  EXPECT_EQ(seen[1], (link::Observation{b->local(), v4_of(ep)}));
  EXPECT_FALSE(ep.maps_per_destination());
  EXPECT_EQ(a->clients(), 1u);
  to_a->close(0, {});
  ASSERT_TRUE(wait_for_condition([&] { return a->clients() == 0; }, 1min));
  ep.close_now();
}

TEST_F(DiscoveryTest, RoutersThatMapPerDestinationShowDifferingPorts) {
  for (bool per_destination : {false, true}) {
    SCOPED_TRACE(per_destination ? "per destination" : "one mapping for all");
    auto a = service(), b = service();
    LoopRouter router(per_destination, {a->local(), b->local()});
    auto ep = client();
    auto to_a = discover(ep, router.front(0));
    ASSERT_TRUE(to_a) << to_a.error();
    auto to_b = discover(ep, router.front(1));
    ASSERT_TRUE(to_b) << to_b.error();
    ASSERT_TRUE(wait_for_condition([&] { return ep.observations().size() == 2; }, 1min));
    auto seen = ep.observations();
    EXPECT_NE(seen[0].seen, v4_of(ep));
    EXPECT_EQ(seen[0].seen == seen[1].seen, !per_destination);
    EXPECT_EQ(ep.maps_per_destination(), per_destination);
    ep.close_now();
  }
}

TEST_F(DiscoveryTest, AClientIsToldAgainWhenItsRouterMovesIt) {
  auto a = service();
  LoopRouter router(false, {a->local()});
  auto ep = client();
  auto conn = discover(ep, router.front(0));
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(wait_for_condition([&] { return ep.observations().size() == 1; }, 1min));
  auto before = ep.observations()[0].seen;
  router.rebind();
  // The client's keep-alives carry it through the new mapping; the service
  // follows it there and says so.
  ASSERT_TRUE(wait_for_condition([&] { return ep.observations()[0].seen != before; }, 1min));
  EXPECT_EQ(ep.observations().size(), 1u);
  EXPECT_FALSE(conn->close_reason());
  ep.close_now();
}

// The service and its clients on a simulated network, whose clock moves only
// as the test runs the network's events: an idle limit runs out, and
// keep-alives beat it, at the same virtual moments however busy the machine.
class DiscoverySimTest : public ::testing::Test {
 protected:
  using SimNetwork = link::link_testing::SimNetwork;

  DiscoverySimTest() : guard_(io_.get_executor()) {
    // A virtual clock far from zero, as a steady clock is.
    net_.run_until(SimNetwork::TimePoint{} + 1h);
  }
  ~DiscoverySimTest() override {
    for (auto& ep : clients_) ep.close_now();
    for (auto& s : services_) s->stop();
    io_.poll();
  }

  std::shared_ptr<DiscoveryService> service(const std::function<void(DiscoveryOptions&)>& more) {
    DiscoveryOptions o;
    o.listen = {udp::endpoint(asio::ip::make_address("192.0.2.1"), kDiscoveryPort)};
    o.transport = std::make_shared<link::link_testing::SimTransport>(net_, SimNetwork::kInternet);
    more(o);
    auto s = DiscoveryService::start(io_.get_executor(), o);
    EXPECT_TRUE(s) << s.error();
    services_.push_back(*s);
    return *s;
  }
  link::QuicEndpoint client(const char* address, std::chrono::milliseconds keep_alive) {
    auto settings = link::QuicSettings::minimal();
    settings.disable_relays();
    settings.keep_alive = keep_alive;
    EXPECT_TRUE(settings.set_bind_address(udp::endpoint(asio::ip::make_address(address), 5000)));
    settings.transport = std::make_shared<link::link_testing::SimTransport>(net_, SimNetwork::kInternet);
    auto ep = link::QuicEndpoint::bind(io_.get_executor(), std::move(settings)).value();
    clients_.push_back(ep);
    return ep;
  }
  // Runs the network's events, and the tasks after each, until `done` holds
  // or `span` of virtual time has passed.
  bool run_for(std::chrono::milliseconds span, const std::function<bool()>& done) {
    io_.poll();
    if (done()) return true;
    return net_.run_until(net_.now() + span, [&] {
      io_.poll();
      return done();
    });
  }
  Result<link::QuicConnection> discover(link::QuicEndpoint& ep, udp::endpoint at) {
    auto out = std::make_shared<std::optional<Result<link::QuicConnection>>>();
    asio::co_spawn(io_, discover_into(ep, at, out), asio::detached);
    if (!run_for(10s, [&] { return out->has_value(); })) return fail("no handshake in 10 s of the network's time");
    return **out;
  }

 private:
  static asio::awaitable<void> discover_into(link::QuicEndpoint ep, udp::endpoint at,
                                             std::shared_ptr<std::optional<Result<link::QuicConnection>>> out) {
    *out = co_await ep.discover(at);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  SimNetwork net_;
  std::vector<std::shared_ptr<DiscoveryService>> services_;
  std::vector<link::QuicEndpoint> clients_;
};

TEST_F(DiscoverySimTest, OneAddressHoldsOnlySoManyClientsAndSilentOnesAreClosed) {
  auto a = service([](DiscoveryOptions& o) {
    o.max_clients_per_source = 2;
    o.idle_timeout = 800ms;
  });
  // These keep their connections alive, well within the idle time.
  auto ep = client("198.51.100.7", 200ms);
  auto first = discover(ep, a->local()), second = discover(ep, a->local());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // The third from the same address is closed once its handshake is done.
  auto third = discover(ep, a->local());
  if (third) {
    ASSERT_TRUE(run_for(10s, [&] { return third->close_reason().has_value(); }));
  }
  ASSERT_TRUE(run_for(10s, [&] { return a->clients() == 2; }));
  // Those that keep alive stay, many idle times later.
  run_for(10s, [] { return false; });
  EXPECT_EQ(a->clients(), 2u);
  EXPECT_FALSE(first->close_reason());
  EXPECT_FALSE(second->close_reason());
  // One that never sends again is closed after the idle time, while those
  // that keep alive stay.
  ep.close_now();
  ASSERT_TRUE(run_for(10s, [&] { return a->clients() == 0; }));
  auto lively = client("198.51.100.8", 200ms);
  auto quiet = client("198.51.100.9", 600'000ms);
  auto kept = discover(lively, a->local());
  auto silent = discover(quiet, a->local());
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_TRUE(silent) << silent.error();
  ASSERT_TRUE(run_for(10s, [&] { return silent->close_reason().has_value(); }));
  // The service's side ends on its own idle timer, about as soon.
  EXPECT_TRUE(run_for(10s, [&] { return a->clients() == 1; }));
  run_for(10s, [] { return false; });
  EXPECT_EQ(a->clients(), 1u);
  EXPECT_FALSE(kept->close_reason());
}

TEST_F(DiscoveryTest, TheServiceSpeaksOnlyItsOwnProtocol) {
  auto a = service();
  // A peer that offers another protocol name never completes a handshake
  // with the service, even when it asks for the service's own key.
  auto phone = client({"hoplark/1"});
  EXPECT_FALSE(block_on(rt_, phone.connect(a->local(), a->id())));
  EXPECT_EQ(a->clients(), 0u);
  // And an endpoint that is not a discovery service is no use as one.
  auto host = client({"hoplark/1"});
  auto asker = client();
  EXPECT_FALSE(discover(asker, v4_of(host)));
  EXPECT_TRUE(asker.observations().empty());
  for (auto* ep : {&phone, &host, &asker}) ep->close_now();
}

TEST_F(DiscoveryTest, TheEndpointAsksEveryRelayAndStopsWhenTold) {
  auto a = service(), b = service();
  auto ep = client();
  std::vector<link::RelayServer> relays = {
      {link::parse_url(fmt::format("https://127.0.0.1:{}/", 1)).value(), a->local().port()},
      {link::parse_url("https://127.0.0.1/").value(), b->local().port()},
      {link::parse_url("https://127.0.0.1/").value(), 0},  // no discovery there
  };
  auto discovery = link::AddressDiscovery::start(rt_.new_strand(), ep, relays);
  ASSERT_TRUE(wait_for_condition([&] { return ep.observations().size() == 2; }, 1min));
  // A service tells the address as the handshake completes, which can be
  // before its accept loop has taken the connection and counted the client.
  EXPECT_TRUE(wait_for_condition([&] { return a->clients() + b->clients() == 2; }, 1min))
      << a->clients() << " + " << b->clients();
  discovery->stop();
  ASSERT_TRUE(wait_for_condition([&] { return a->clients() + b->clients() == 0; }, 1min));
  ep.close_now();
}

}  // namespace
}  // namespace hoplark::relay
