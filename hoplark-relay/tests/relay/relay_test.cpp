// The relay server over real TLS on loopback, driven by relay clients: key
// proofs, forwarding, the limits that protect other clients, takeovers,
// peers leaving, and the record store.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "base_testing/bytes.h"
#include "base_testing/condition.h"
#include "link/address/address_record.h"
#include "link/address/reach.h"
#include "link_testing/tcp_proxy.h"
#include "relay_testing/relay_on_thread.h"
#include "turn_clock.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;
using hoplark::base_testing::bytes_of;
using hoplark::base_testing::wait_for_condition;
using link::RelayClient;
using link::RelayFrame;
using link::RelayProofFault;
using link::link_testing::key_of;
using relay_testing::id_of;
using relay_testing::Peer;
using relay_testing::RelayTest;

TEST_F(RelayTest, TwoClientsExchangeDatagrams) {
  start();
  auto a = peer(1), b = peer(2);
  ASSERT_TRUE(a->connected()) << a->error;
  ASSERT_TRUE(b->connected()) << b->error;
  ASSERT_TRUE(a->send(b->id(), bytes_of("ping")));
  auto got = b->wait_for<link::RelayReceive>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->peer, a->id());
  EXPECT_EQ(got->datagram, bytes_of("ping"));
  std::vector<std::uint8_t> full(link::kMaxUdpPayload, 0x5a);
  ASSERT_TRUE(b->send(a->id(), full));
  auto back = a->wait_for<link::RelayReceive>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->peer, b->id());
  EXPECT_EQ(back->datagram, full);
}

TEST_F(RelayTest, RefusesAClientThatDoesNotProveItsKey) {
  start();
  struct Case {
    link::RelayProofFault fault;
    const char* text;
  };
  // OtherConnection signs the exporter value of a different connection, which
  // is what a proof captured elsewhere and replayed here amounts to.
  const Case cases[] = {{link::RelayProofFault::Skip, "a client must prove its key first"},
                        {link::RelayProofFault::OtherKey, "the key proof does not verify"},
                        {link::RelayProofFault::OtherConnection, "the key proof does not verify"}};
  auto good = peer(9);
  ASSERT_TRUE(good->connected()) << good->error;
  for (const auto& c : cases) {
    auto strand = rt_.new_strand();
    auto r = asio::co_spawn(strand, link::RelayClient::connect(target_, key_of(3), c.fault), asio::use_future).get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error();
  }
  // Nothing was registered under the refused key: a datagram to it comes back as gone.
  ASSERT_TRUE(good->send(id_of(key_of(3)), bytes_of("x")));
  EXPECT_TRUE(good->wait_for<link::RelayPeerGone>([&](auto& g) { return g.peer == id_of(key_of(3)); }));
}

TEST_F(RelayTest, OversizeDatagramIsDroppedAndTheSenderTold) {
  start();
  auto a = peer(1), b = peer(2);
  ASSERT_TRUE(a->connected() && b->connected());
  ASSERT_TRUE(a->send(b->id(), std::vector<std::uint8_t>(link::kMaxUdpPayload + 1, 1)));
  auto told = a->wait_for<link::RelayLimited>();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->reason, link::RelayLimit::Size);
  EXPECT_EQ(told->peer, b->id());
  // The connection goes on: the next datagram arrives, and it is the only one.
  ASSERT_TRUE(a->send(b->id(), bytes_of("after")));
  auto got = b->wait_for<link::RelayReceive>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->datagram, bytes_of("after"));
  EXPECT_EQ(b->count_received(), 0u);
}

TEST_F(RelayTest, AFloodPastTheRateIsCutWithoutHarmingOthers) {
  RelayLimits limits;
  limits.rate_bytes_per_second = 20'000;
  limits.burst_bytes = 20'000;
  start(limits);
  auto flooder = peer(1), quiet = peer(2), target = peer(3);
  ASSERT_TRUE(flooder->connected() && quiet->connected() && target->connected());
  std::vector<std::uint8_t> d(1000, 7);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(flooder->send(target->id(), d));
  auto told = flooder->wait_for<link::RelayLimited>();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->reason, link::RelayLimit::Rate);
  EXPECT_GT(relay_->counters().dropped_rate, 0u);
  // Another sender's datagrams to the same target still arrive.
  ASSERT_TRUE(quiet->send(target->id(), bytes_of("quiet")));
  EXPECT_TRUE(target->wait_for<link::RelayReceive>([&](auto& r) { return r.peer == quiet->id(); }));
}

TEST_F(RelayTest, AClientThatStopsReadingOnlyLosesItsOwnTraffic) {
  RelayLimits limits;
  limits.queue_bytes = 64 * 1024;
  start(limits);
  auto sender = peer(1), stuck = peer(2, false), c = peer(3), d = peer(4);
  ASSERT_TRUE(sender->connected() && stuck->connected() && c->connected() && d->connected());
  // Fill the stuck client's socket buffers and then its queue on the relay.
  std::vector<std::uint8_t> dgram(link::kMaxUdpPayload, 3);
  bool limited = false;
  for (int i = 0; i < 200'000 && !limited; ++i) {
    ASSERT_TRUE(sender->send(stuck->id(), dgram));
    if (i % 256 == 0) limited = sender->wait_for<link::RelayLimited>({}, 1ms).has_value();
  }
  if (!limited) limited = sender->wait_for<link::RelayLimited>().has_value();
  ASSERT_TRUE(limited);
  EXPECT_GT(relay_->counters().dropped_queue, 0u);
  // Traffic between others flows on.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c->send(d->id(), bytes_of("flows")));
  ASSERT_TRUE(wait_for_condition([&] { return d->count_received() == 20; }, 10s));
}

TEST_F(RelayTest, AClientThatNeverReadsIsClosedOnceItsWritesStallAndItsRoomComesBack) {
  RelayLimits limits;
  limits.rate_bytes_per_second = 1ull << 40;
  limits.burst_bytes = 1ull << 40;
  start(limits, [](RelayServerOptions& o) {
    o.stall_limit = 300ms;
    // It is the stall that ends it, not silence.
    o.silent_limit = 600s;
  });
  auto sender = peer(1), stuck = peer(2, false), c = peer(3), d = peer(4);
  ASSERT_TRUE(sender->connected() && stuck->connected() && c->connected() && d->connected());
  // Past what the stuck client's socket buffers take: the relay's writes to
  // it then make no progress, and the relay ends it once they have made none
  // for the limit, however long the flood takes to get there.
  std::vector<std::uint8_t> dgram(link::kMaxUdpPayload, 3);
  for (int i = 0; i < 20'000 && relay_->stalled() == 0; ++i) ASSERT_TRUE(sender->send_many(stuck->id(), dgram, 40));
  // Generous, only so that a relay that keeps the client fails instead of
  // hanging.
  ASSERT_TRUE(wait_for_condition([&] { return relay_->stalled() == 1 && relay_->members() == 3; }, 60s));
  EXPECT_TRUE(sender->wait_for<link::RelayPeerGone>([&](auto& g) { return g.peer == stuck->id(); }));
  // Everything its queue held is given back, and so is every other queue's
  // room once drained.
  ASSERT_TRUE(wait_for_condition([&] { return relay_->queued() == 0; }, 60s)) << relay_->queued();
  ASSERT_TRUE(c->send(d->id(), bytes_of("flows")));
  EXPECT_TRUE(d->wait_for<link::RelayReceive>());
  EXPECT_EQ(relay_->stalled(), 1u);
}

TEST_F(RelayTest, ASecondConnectionOfTheSameKeyTakesOver) {
  start();
  auto first = peer(1), other = peer(2);
  ASSERT_TRUE(first->connected() && other->connected());
  auto second = peer(1);
  ASSERT_TRUE(second->connected()) << second->error;
  EXPECT_TRUE(first->wait_for<link::RelayReplaced>());
  ASSERT_TRUE(wait_for_condition([&] { return first->ended().has_value(); }, 10s));
  ASSERT_TRUE(other->send(second->id(), bytes_of("to the new one")));
  auto got = second->wait_for<link::RelayReceive>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->datagram, bytes_of("to the new one"));
  // The old connection's end does not make the key look gone.
  EXPECT_FALSE(other->wait_for<link::RelayPeerGone>({}, 200ms));
}

TEST_F(RelayTest, APeerLeavingIsAnnouncedToThoseSendingToIt) {
  start();
  auto a = peer(1), b = peer(2), bystander = peer(3);
  ASSERT_TRUE(a->connected() && b->connected() && bystander->connected());
  ASSERT_TRUE(a->send(b->id(), bytes_of("hi")));
  ASSERT_TRUE(b->wait_for<link::RelayReceive>());
  b.reset();
  auto gone = a->wait_for<link::RelayPeerGone>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->peer, id_of(key_of(2)));
  // Only those who sent to it are told.
  EXPECT_FALSE(bystander->wait_for<link::RelayPeerGone>({}, 200ms));
}

TEST_F(RelayTest, StoresAndServesRecords) {
  start();
  auto key = key_of(5);
  auto id = id_of(key);
  auto now = system_clock()->unix_millis();
  link::AddressRecord rec{.id = id, .stamp_ms = now, .relays = {"https://localhost:1/"}, .addresses = {}};
  auto older =
      link::sign_address_record({.id = id, .stamp_ms = now - 1000, .relays = {}, .addresses = {}}, key).value();
  auto bytes = link::sign_address_record(rec, key).value();
  auto strand = rt_.new_strand();
  auto fetch = [&](link::EndpointId who) {
    return asio::co_spawn(strand, link::fetch_address_record(target_, who), asio::use_future).get();
  };
  auto publish = [&](link::EndpointId who, std::vector<std::uint8_t> b) {
    return asio::co_spawn(strand, link::publish_address_record(target_, who, b), asio::use_future).get();
  };
  auto none = fetch(id);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  ASSERT_TRUE(publish(id, bytes));
  auto got = fetch(id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, bytes);
  EXPECT_TRUE(publish(id, bytes)) << "the same record again is a repeat";

  auto r = publish(id, older);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "an address record not newer than the one held");
  auto other = key_of(6);
  auto theirs =
      link::sign_address_record({.id = id_of(other), .stamp_ms = now + 5, .relays = {}, .addresses = {}}, other)
          .value();
  r = publish(id, theirs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "an address record signed by another key");
  auto altered = bytes;
  altered[40] ^= 1;
  r = publish(id, altered);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "an address record's signature does not verify");
  r = publish(id, std::vector<std::uint8_t>(link::kAddressRecordMaxSize + 1, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "an address record is too large");
  EXPECT_EQ(**fetch(id), bytes) << "refused records leave the held one alone";
}

// Writes `prefix`, then one more byte every 50 ms, and says whether the
// relay ended the connection within `tries` bytes.
asio::awaitable<Result<bool>> drip(link::RelayTarget target, std::string prefix, std::string rest, int tries) {
  auto tls = co_await link::TlsStream::connect("localhost", *target.url.port, target.trust, 5000ms);
  if (!tls) co_return std::unexpected(tls.error());
  auto bytes = [](std::string_view s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  if (!co_await (*tls)->write_all(bytes(prefix))) co_return true;
  if (prefix.starts_with("GET /v1/relay")) {
    // The upgrade's answer comes before the proof is due.
    std::array<std::uint8_t, 1024> buf;
    auto n = co_await (*tls)->read_some(buf);
    if (!n || *n == 0) co_return fail("the upgrade was not answered");
  }
  for (int i = 0; i < tries; ++i) {
    if (!co_await (*tls)->write_all(bytes(std::string_view(rest).substr(i % rest.size(), 1)))) co_return true;
    co_await sleep_for(50ms);
  }
  co_return false;
}

TEST_F(RelayTest, ARequestOrProofThatTricklesInIsCutAtItsDeadline) {
  start({}, [](RelayServerOptions& o) { o.request_limit = 400ms; });
  const std::string upgrade =
      "GET /v1/relay HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  struct Case {
    const char* name;
    std::string prefix;
    std::string rest;
  };
  const Case cases[] = {
      {"a request head", "GET /v1/records/", "aaaaaaaaaaaaaaaa"},
      {"a record's body",
       "PUT /v1/records/" + std::string(64, 'a') + " HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n", "x"},
      {"a key proof", upgrade, std::string("\x82\xfe\x00\x40\x01\x02\x03\x04", 8) + std::string(64, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each byte comes well within the deadline; the whole never does. 100
    // bytes take 5 s, far past the 0.4 s allowed.
    auto ended = asio::co_spawn(rt_.new_strand(), drip(target_, c.prefix, c.rest, 100), asio::use_future).get();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_TRUE(*ended);
  }
}

TEST_F(RelayTest, ConnectionsPastTheLimitsAreClosedAsTheyCome) {
  struct Case {
    const char* name;
    std::size_t all, per_source, per_site;
  };
  for (const auto& c : {Case{"in all", 2, 100, 100}, Case{"from one address", 100, 2, 100},
                        Case{"from one site (an IPv4 /24)", 100, 100, 2}}) {
    SCOPED_TRACE(c.name);
    start({}, [&](RelayServerOptions& o) {
      o.max_connections = c.all;
      o.max_connections_per_source = c.per_source;
      o.max_connections_per_site = c.per_site;
    });
    auto strand = rt_.new_strand();
    auto connect = [&] { return connect_tls(strand); };
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_FALSE(connect()) << "a third connection is closed before its handshake";
    // A place that frees up is taken again.
    asio::post(strand, [s = *a] { s->close(); });
    ASSERT_TRUE(wait_for_condition([&] { return relay_->connections() == 1; }, 10s));
    auto again = connect();
    EXPECT_TRUE(again) << again.error();
    asio::post(strand, [s = *b] { s->close(); });
    if (again) asio::post(strand, [s = *again] { s->close(); });
    relay_.reset();
  }
}

// A site's burst of new connections spent, the next is closed before its
// handshake even when a place has been given back: places are not the rate.
// The rate runs on the relay's clock, which alone brings the next one back.
TEST_F(RelayTest, NewConnectionsFromOneSiteComeAtItsRate) {
  auto clock = std::make_shared<ManualClock>();
  start({}, [&](RelayServerOptions& o) {
    o.new_connections_per_site = {.per_second = 0.001, .burst = 2};
    o.clock = clock;
  });
  auto strand = rt_.new_strand();
  auto connect = [&] { return connect_tls(strand); };
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  asio::post(strand, [s = *a] { s->close(); });
  ASSERT_TRUE(wait_for_condition([&] { return relay_->connections() == 1; }, 10s));
  EXPECT_FALSE(connect());
  clock->advance(1000s);
  auto again = connect();
  EXPECT_TRUE(again) << again.error();
  asio::post(strand, [s = *b] { s->close(); });
  if (again) asio::post(strand, [s = *again] { s->close(); });
}

// Records are stamped and kept by the relay's clock, not the system's: a
// stamp is checked against its wall time, and a record not renewed is gone
// once its monotonic time has passed the lifetime.
TEST_F(RelayTest, RecordsAreCheckedAndKeptOnTheRelaysClock) {
  auto clock = std::make_shared<ManualClock>(system_clock()->wall_now() - 1h);
  start({}, [&](RelayServerOptions& o) { o.clock = clock; });
  auto key = key_of(5);
  auto id = id_of(key);
  auto stamped = [&](std::uint64_t ms) {
    return link::sign_address_record({.id = id, .stamp_ms = ms, .relays = {}, .addresses = {}}, key).value();
  };
  auto strand = rt_.new_strand();
  auto fetch = [&] { return asio::co_spawn(strand, link::fetch_address_record(target_, id), asio::use_future).get(); };
  auto publish = [&](std::vector<std::uint8_t> b) {
    return asio::co_spawn(strand, link::publish_address_record(target_, id, b), asio::use_future).get();
  };
  auto ahead = publish(stamped(system_clock()->unix_millis()));
  ASSERT_FALSE(ahead) << "the system's time is an hour ahead of the relay's";
  EXPECT_EQ(ahead.error().to_string(), "an address record stamped in the future");
  ASSERT_TRUE(publish(stamped(clock->unix_millis())));
  clock->advance(RecordLimits{}.lifetime - 1s);
  auto kept = fetch();
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(*kept) << "within its lifetime";
  clock->advance(1s);
  auto gone = fetch();
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(*gone) << "its lifetime passed on the relay's clock";
}

TEST_F(RelayTest, AProvenClientThatFallsSilentIsDroppedWhileOneThatAnswersPingsStays) {
  // Silence is measured in the answering client's turns: a step each time it
  // answers the relay, so however late a loaded machine lets it answer, it
  // is never silent for long, while the one that never answers falls ever
  // further behind.
  constexpr int kLimitSteps = 20;
  TurnClock turns(1s);
  start({}, [&](RelayServerOptions& o) {
    o.ping_interval = 20ms;
    o.silent_limit = kLimitSteps * turns.step();
    o.clock = turns.clock();
  });
  auto proxy = link::link_testing::TcpProxy::start(
      rt_.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay_->port()));
  turns.watch(*proxy, /*client_asks=*/false);
  auto through_proxy = target_;
  through_proxy.url = link::parse_url(fmt::format("https://localhost:{}/", proxy->port())).value();
  auto answering = std::make_unique<Peer>(rt_, through_proxy, key_of(1));
  auto silent = peer(2, /*reading=*/false);
  ASSERT_TRUE(answering->connected()) << answering->error;
  ASSERT_TRUE(silent->connected()) << silent->error;
  ASSERT_TRUE(wait_for_condition([&] { return relay_->members() == 2; }, 1min));
  // The silent one never reads, so it never answers a ping.
  ASSERT_TRUE(wait_for_condition([&] { return relay_->members() == 1 && relay_->connections() == 1; }, 1min));
  // The other, answering every ping, is still there many limits later and
  // still carries datagrams.
  ASSERT_TRUE(
      wait_for_condition([&] { return turns.steps() >= 3 * kLimitSteps || answering->ended().has_value(); }, 1min));
  ASSERT_FALSE(answering->ended()) << *answering->ended();
  EXPECT_EQ(relay_->members(), 1u);
  ASSERT_TRUE(answering->send(answering->id(), bytes_of("to itself")));
  EXPECT_TRUE(answering->wait_for<link::RelayReceive>({}, 1min));
  answering.reset();
  proxy->stop();
}

}  // namespace
}  // namespace hoplark::relay
