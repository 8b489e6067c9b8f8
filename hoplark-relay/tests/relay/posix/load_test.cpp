// The relay program under hostile load on loopback, bounded in count and
// time: slow and idle clients hold it at its connection limits, its
// descriptor limit is lowered, and a client floods it with records, while a
// well-behaved host publishes its record and a phone looks it up and
// exchanges a session's datagrams with it through the relay. The relay's
// memory is printed before, during and after.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "base/clock.h"
#include "base/runtime.h"
#include "base_testing/condition.h"
#include "base_testing/posix/child_process.h"
#include "link/address/address_record.h"
#include "link/relay/relay_client.h"
#include "link/relay/tls_stream.h"
#include "link_testing/host_keys.h"
#include "link_testing/tls_certificate.h"
#include "relay_program.h"
#include "source_probe.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using hoplark::base_testing::ChildProcess;
using hoplark::base_testing::wait_for_condition;
using link::link_testing::key_of;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Hostile clients that come back whenever the relay lets them go.
struct Attackers {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);

  void launch(asio::any_io_executor ex, asio::awaitable<void> attacker) {
    ++*running;
    asio::co_spawn(ex, std::move(attacker), [running = running](std::exception_ptr) { --*running; });
  }
  // Once they are stopped: waits until each has ended, every connection it
  // held let go by the relay (or by the forwarder it went through).
  bool wait_ended() const {
    return wait_for_condition([this] { return *running == 0; }, 60s);
  }

  // Connects over TCP and never starts TLS.
  static asio::awaitable<void> idle_tcp(std::uint16_t port, std::shared_ptr<std::atomic<bool>> stop) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    while (!*stop) {
      tcp::socket s(ex);
      auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
      if (!ec) {
        std::array<std::uint8_t, 64> buf;
        // Held until the relay ends it (or the test stops, which closes the
        // listening side of the forwarder and so this too).
        while (!*stop) {
          auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
          if (rec) break;
        }
      }
      pause.expires_after(100ms);
      co_await pause.async_wait(kTuple);
    }
  }

  // Completes TLS, then sends a request head a byte at a time, or nothing.
  static asio::awaitable<void> slow_tls(link::TlsCredentials trust, std::uint16_t port, bool drip,
                                        std::shared_ptr<std::atomic<bool>> stop) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    const std::string head = "GET /v1/records/" + std::string(64, 'a') + " HTTP/1.1\r\nHost: x\r\n";
    while (!*stop) {
      auto tls = co_await link::TlsStream::connect("localhost", port, trust, 5000ms);
      if (tls && drip) {
        for (std::size_t i = 0; !*stop; ++i) {
          auto byte = std::span(reinterpret_cast<const std::uint8_t*>(head.data()) + i % head.size(), 1);
          if (!co_await (*tls)->write_all(byte)) break;
          pause.expires_after(200ms);
          co_await pause.async_wait(kTuple);
        }
      } else if (tls) {
        // Silent until the relay ends it.
        std::array<std::uint8_t, 256> buf;
        while (true) {
          auto n = co_await (*tls)->read_some(buf);
          if (!n || *n == 0) break;
        }
      }
      pause.expires_after(100ms);
      co_await pause.async_wait(kTuple);
    }
  }
};

class RelayLoadTest : public ::testing::Test {
 protected:
  link::RelayTarget target(std::uint16_t port) { return loopback_target(cert_, port, 10s); }

  // A host publishes its record, a phone looks it up, and the two exchange
  // a session's datagrams through the relay.
  void host_and_phone_get_through(std::uint16_t port, std::uint8_t host_fill) {
    auto t = target(port);
    auto strand = rt_.new_strand();
    auto host_key = key_of(host_fill);
    link::EndpointId host_id = ed25519_public_key(host_key.seed());
    auto rec = link::sign_address_record({.id = host_id,
                                          .stamp_ms = system_clock()->unix_millis(),
                                          .relays = {fmt::format("https://localhost:{}/", port)},
                                          .addresses = {}},
                                         host_key)
                   .value();
    auto published = asio::co_spawn(strand, link::publish_address_record(t, host_id, rec), asio::use_future).get();
    ASSERT_TRUE(published) << published.error();
    auto found = asio::co_spawn(strand, link::fetch_address_record(t, host_id), asio::use_future).get();
    ASSERT_TRUE(found && *found) << (found ? "no record" : found.error().to_string());
    EXPECT_EQ(**found, rec);

    auto host = asio::co_spawn(strand, link::RelayClient::connect(t, host_key), asio::use_future).get();
    auto phone = asio::co_spawn(strand, link::RelayClient::connect(t, key_of(0xee)), asio::use_future).get();
    ASSERT_TRUE(host) << host.error();
    ASSERT_TRUE(phone) << phone.error();
    auto phone_id = ed25519_public_key(key_of(0xee).seed());
    auto session = [&]() -> asio::awaitable<Result<int>> {
      int delivered = 0;
      for (int i = 0; i < 20; ++i) {
        std::vector<std::uint8_t> d(1200, static_cast<std::uint8_t>(i));
        if (auto ok = co_await (*phone)->send(host_id, d); !ok) co_return std::unexpected(ok.error());
        for (;;) {
          auto f = co_await (*host)->next();
          if (!f) co_return std::unexpected(f.error());
          if (auto* r = std::get_if<link::RelayReceive>(&*f)) {
            if (r->peer == phone_id && r->datagram == d) break;
          }
        }
        if (auto ok = co_await (*host)->send(phone_id, d); !ok) co_return std::unexpected(ok.error());
        for (;;) {
          auto f = co_await (*phone)->next();
          if (!f) co_return std::unexpected(f.error());
          if (auto* r = std::get_if<link::RelayReceive>(&*f)) {
            if (r->peer == host_id && r->datagram == d) break;
          }
        }
        ++delivered;
      }
      co_return delivered;
    };
    auto got = asio::co_spawn(strand, with_timeout(30s, session()), asio::use_future).get();
    ASSERT_TRUE(got) << "the session stalled";
    ASSERT_TRUE(*got) << got->error();
    EXPECT_EQ(**got, 20);
    asio::post(strand, [h = *host, p = *phone] {
      h->close();
      p->close();
    });
  }

  hoplark::link::link_testing::TestCertificate cert_;
  Runtime rt_{2, 1};
};

TEST_F(RelayLoadTest, AtItsConnectionLimitsWithSlowAndIdleClientsAHostAndAPhoneStillGetThrough) {
  RelayProgram relay(cert_, {"--max-connections", "380", "--max-connections-per-source", "100", "--handshake-limit-ms",
                             "1500", "--request-limit-ms", "1500"});
  ASSERT_NE(relay.port, 0) << relay.process.output();
  auto before = relay.rss_kb();
  Attackers attack;
  auto trust = link::TlsCredentials::client_trusting_file(cert_.cert_file()).value();
  std::vector<std::unique_ptr<SourceForwarder>> forwarders;
  // Three other addresses, each trying for more than its share.
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    forwarders.push_back(std::make_unique<SourceForwarder>(rt_.new_strand(), relay.port, source));
    for (int i = 0; i < 130; ++i)
      attack.launch(rt_.new_strand(), Attackers::idle_tcp(forwarders.back()->port(), attack.stop));
  }
  // Slow clients from the host's and phone's own address, leaving them room.
  for (int i = 0; i < 70; ++i)
    attack.launch(rt_.new_strand(), Attackers::slow_tls(trust, relay.port, i % 2 == 0, attack.stop));
  // Each hostile address holds every place it may have: the relay turns its
  // next connection away.
  for (const auto& f : forwarders) {
    ASSERT_TRUE(wait_for_condition([&] { return turned_away_over_https(rt_.new_strand(), f->port(), trust); }, 60s))
        << relay.process.output();
  }
  auto during = relay.rss_kb();

  host_and_phone_get_through(relay.port, 7);
  auto cpu_under_load = relay.cpu_ticks();

  *attack.stop = true;
  forwarders.clear();
  // The deadlines let every hostile connection go.
  ASSERT_TRUE(attack.wait_ended());
  auto after = relay.rss_kb();
  fmt::print("relay RSS: {} KB before, {} KB under load, {} KB after; {} CPU ticks in all\n", before, during, after,
             cpu_under_load);
  host_and_phone_get_through(relay.port, 8);
  EXPECT_TRUE(relay.sanitizer_silent()) << relay.process.output();
}

// Flooded past its descriptor limit, a relay would spin in accept, and its
// sanitized build would die with an "invalid vptr" report (the sanitizer
// probes memory through a pipe, which cannot be made then): the relay keeps
// its connections below the limit.
TEST_F(RelayLoadTest, WithItsDescriptorLimitLoweredTheRelayNeitherSpinsNorFails) {
  RelayProgram relay(cert_, {"--max-connections-per-source", "1000", "--handshake-limit-ms", "1500"}, 160);
  ASSERT_NE(relay.port, 0) << relay.process.output();
  EXPECT_TRUE(relay.process.wait_for(R"(relay holds at most (\d+) connections: 160 descriptors)", 1s))
      << relay.process.output();
  auto before = relay.rss_kb();
  Attackers attack;
  auto trust = link::TlsCredentials::client_trusting_file(cert_.cert_file()).value();
  std::vector<std::unique_ptr<SourceForwarder>> forwarders;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    forwarders.push_back(std::make_unique<SourceForwarder>(rt_.new_strand(), relay.port, source));
    for (int i = 0; i < 150; ++i)
      attack.launch(rt_.new_strand(), Attackers::idle_tcp(forwarders.back()->port(), attack.stop));
  }
  // The flood holds every place the descriptors leave: the relay turns the
  // next connection away.
  ASSERT_TRUE(wait_for_condition(
      [&] { return turned_away_over_https(rt_.new_strand(), forwarders.front()->port(), trust); }, 60s))
      << relay.process.output();
  // Held at its limit for several handshake deadlines, the relay only works
  // when something happens: it does not spin.
  auto cpu0 = relay.cpu_ticks();
  std::this_thread::sleep_for(4s);
  auto cpu = relay.cpu_ticks() - cpu0;
  auto during = relay.rss_kb();
  *attack.stop = true;
  forwarders.clear();
  ASSERT_TRUE(attack.wait_ended());
  auto after = relay.rss_kb();
  fmt::print("relay at 160 descriptors: {} CPU ticks in 4 s of flood; RSS {} KB before, {} KB during, {} KB after\n",
             cpu, before, during, after);
  EXPECT_LT(cpu, 2u * static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK))) << "about half a core or more: spinning";
  host_and_phone_get_through(relay.port, 9);
  EXPECT_TRUE(relay.sanitizer_silent()) << relay.process.output();
}

TEST_F(RelayLoadTest, ARecordFloodFromOneAddressLeavesRoomForANewHost) {
  RelayProgram relay(cert_, {"--max-records", "1000", "--max-records-per-source", "50"});
  ASSERT_NE(relay.port, 0) << relay.process.output();
  auto before = relay.rss_kb();
  SourceForwarder flood_from(rt_.new_strand(), relay.port, "127.0.0.2");
  auto flood = target(flood_from.port());
  auto strand = rt_.new_strand();
  int stored = 0, refused = 0;
  std::string refusal;
  for (int i = 0; i < 400; ++i) {
    Ed25519Seed seed{};
    for (std::size_t b = 0; b < 4; ++b) seed[b] = static_cast<std::uint8_t>((i + 1000) >> (8 * b));
    link::HostKey key(seed);
    link::EndpointId id = ed25519_public_key(key.seed());
    auto rec = link::sign_address_record(
                   {.id = id, .stamp_ms = system_clock()->unix_millis(), .relays = {}, .addresses = {}}, key)
                   .value();
    auto r = asio::co_spawn(strand, link::publish_address_record(flood, id, rec), asio::use_future).get();
    if (r) {
      ++stored;
    } else {
      ++refused;
      refusal = r.error().to_string();
    }
  }
  EXPECT_EQ(stored, 50);
  EXPECT_EQ(refused, 350);
  EXPECT_EQ(refusal, "too many address records from one address");
  // A record captured long ago is not planted either.
  auto old_key = key_of(0x31);
  link::EndpointId old_id = ed25519_public_key(old_key.seed());
  auto old =
      link::sign_address_record({.id = old_id, .stamp_ms = 1'000, .relays = {}, .addresses = {}}, old_key).value();
  auto planted = asio::co_spawn(strand, link::publish_address_record(flood, old_id, old), asio::use_future).get();
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().to_string(), "an address record stamped too long ago");

  host_and_phone_get_through(relay.port, 10);
  fmt::print("relay RSS: {} KB before the record flood, {} KB after\n", before, relay.rss_kb());
  EXPECT_TRUE(relay.sanitizer_silent()) << relay.process.output();
}

}  // namespace
}  // namespace hoplark::relay
