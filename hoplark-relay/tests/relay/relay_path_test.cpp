// A host's link and a phone that knows only the host's id, through two relay
// servers on loopback: the host publishes its record, the phone looks it up
// and connects through the relay it names, the path says so, and when the
// host's relay goes away the host moves to the other one and a phone gets
// through again.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "base/runtime.h"
#include "base_testing/bytes.h"
#include "base_testing/condition.h"
#include "link/address/address_record.h"
#include "link/link.h"
#include "link_testing/host_keys.h"
#include "link_testing/tcp_proxy.h"
#include "link_testing/tls_certificate.h"
#include "phone/test_phone.h"
#include "relay/server.h"
#include "turn_clock.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;
using hoplark::base_testing::bytes_of;
using hoplark::base_testing::wait_for_condition;

class RelayThread {
 public:
  explicit RelayThread(const hoplark::link::link_testing::TestCertificate& cert) {
    RelayServerOptions o;
    o.listen = {asio::ip::make_address("127.0.0.1"), 0};
    o.credentials = link::TlsCredentials::server_from_files(cert.cert_file(), cert.key_file()).value();
    server_ = RelayServer::start(io_, std::move(o)).value();
    port = server_->port();
    url = fmt::format("https://localhost:{}/", port);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RelayThread() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }
  std::string url;
  std::uint16_t port = 0;

 private:
  asio::io_context io_;
  std::shared_ptr<RelayServer> server_;
  std::thread thread_;
};

class RelayPathTest : public ::testing::Test {
 protected:
  RelayPathTest() : relay_a_(cert_), relay_b_(cert_) { key_.emplace(link::link_testing::key_of(42)); }

  std::vector<link::RelayTarget> lookup() {
    std::vector<link::RelayServer> servers = {{link::parse_url(relay_a_.url).value(), 7842},
                                              {link::parse_url(relay_b_.url).value(), 7842}};
    return link::relay_targets(servers, cert_.cert_file()).value();
  }

  link::Link bind() {
    link::LinkSettings settings;
    settings.relay_urls = {relay_a_.url, relay_b_.url};
    return bind(std::move(settings));
  }

  link::Link bind(link::LinkSettings settings) {
    settings.relay_trust_file = cert_.cert_file();
    auto task = [](link::HostKey k, link::LinkSettings s) -> asio::awaitable<std::optional<Result<link::Link>>> {
      co_return co_await link::Link::bind(k, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), 0, s);
    };
    return std::move(**block_on(rt_, task(*key_, settings)));
  }

  // A phone by id only, sending one line that the host echoes. A phone that
  // stays on the relay shows the relay as its path; one that may look for
  // a direct path starts relayed and moves to it.
  void phone_round_trip(link::Link& link, const std::string& relay_url, bool relay_only = true) {
    auto host_id = ed25519_public_key(key_->seed());
    phone::PhoneOptions options;
    options.relay_only = relay_only;
    auto connecting =
        asio::co_spawn(rt_.new_strand(), phone::TestPhone::connect_by_id(host_id, lookup(), options), asio::use_future);
    auto conn = block_on(rt_, link.next_connection());
    ASSERT_TRUE(conn);
    auto phone = connecting.get();
    ASSERT_TRUE(phone) << phone.error();
    auto path = conn->path();
    ASSERT_TRUE(path);
    if (relay_only) {
      EXPECT_TRUE(path->relayed);
      ASSERT_EQ(path->address.kind, link::TransportAddress::Kind::Relay);
      EXPECT_EQ(path->address.relay->text(), relay_url);
    } else {
      ASSERT_TRUE(wait_for_condition(
          [&] {
            path = conn->path();
            return path && !path->relayed;
          },
          10s));
      // Both ends run on this machine, but the phone also offers the address
      // of its network interface, so the path found may be that one rather
      // than loopback: either is direct.
      EXPECT_EQ(path->address.kind, link::TransportAddress::Kind::Ip);
    }
    auto sent = block_on(rt_, [](std::shared_ptr<phone::TestPhone> p) -> asio::awaitable<bool> {
      co_return (co_await p->send_line("hello over the relay")).has_value();
    }(*phone));
    ASSERT_TRUE(sent);
    auto got = block_on(rt_, conn->read(65536));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes_of("hello over the relay\n"));
    // A picture's worth of bytes the other way, many packets long.
    std::vector<std::uint8_t> big(300'000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
    ASSERT_TRUE(block_on(rt_, conn->write_all(big)));
    auto back = block_on(rt_,
                         [](std::shared_ptr<phone::TestPhone> p,
                            std::size_t n) -> asio::awaitable<std::optional<Result<std::vector<std::uint8_t>>>> {
                           co_return co_await p->read_exact(n);
                         }(*phone, big.size()));
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, big);
    block_on(rt_, [](std::shared_ptr<phone::TestPhone> p) -> asio::awaitable<bool> {
      co_await p->shutdown();
      co_return true;
    }(*phone));
  }

  hoplark::link::link_testing::TestCertificate cert_;
  Runtime rt_{2, 1};
  RelayThread relay_a_, relay_b_;
  std::optional<link::HostKey> key_;
};

TEST_F(RelayPathTest, ARelayedPhoneMovesToADirectPathAndItsStreamGoesOn) {
  auto link = bind();
  ASSERT_TRUE(wait_for_condition([&] { return link.current_relay() != nullptr; }, 20s));
  auto relay = link.current_relay()->text();
  auto host_id = ed25519_public_key(key_->seed());
  ASSERT_TRUE(wait_for_condition(
      [&] {
        auto r = asio::co_spawn(rt_.new_strand(),
                                link::fetch_address_record(lookup()[relay == relay_a_.url ? 0 : 1], host_id),
                                asio::use_future)
                     .get();
        return r && *r && link::read_address_record(**r).has_value();
      },
      20s));
  phone_round_trip(link, relay, false);
  block_on(rt_, [](link::Link& l) -> asio::awaitable<bool> {
    co_await l.close();
    co_return true;
  }(link));
}

TEST_F(RelayPathTest, APhoneReachesTheHostByIdAndFollowsItToTheOtherRelay) {
  auto link = bind();
  ASSERT_TRUE(wait_for_condition([&] { return link.current_relay() != nullptr; }, 20s));
  auto first = link.current_relay()->text();
  // The record is published once the relay connection holds.
  auto host_id = ed25519_public_key(key_->seed());
  ASSERT_TRUE(wait_for_condition(
      [&] {
        auto r =
            asio::co_spawn(rt_.new_strand(), link::fetch_address_record(lookup()[0], host_id), asio::use_future).get();
        return r && *r && link::read_address_record(**r).value().relays == std::vector<std::string>{first};
      },
      20s));
  phone_round_trip(link, first);

  // The host's relay goes away: the host moves to the other one.
  (first == relay_a_.url ? relay_a_ : relay_b_).stop();
  std::string second = first == relay_a_.url ? relay_b_.url : relay_a_.url;
  ASSERT_TRUE(wait_for_condition(
      [&] {
        auto now = link.current_relay();
        return now && now->text() == second;
      },
      30s));
  ASSERT_TRUE(wait_for_condition(
      [&] {
        auto r = asio::co_spawn(rt_.new_strand(),
                                link::fetch_address_record(lookup()[first == relay_a_.url ? 1 : 0], host_id),
                                asio::use_future)
                     .get();
        return r && *r && link::read_address_record(**r).value().relays == std::vector<std::string>{second};
      },
      1min));
  phone_round_trip(link, second);
  block_on(rt_, [](link::Link& l) -> asio::awaitable<bool> {
    co_await l.close();
    co_return true;
  }(link));
}

TEST_F(RelayPathTest, AHostWhoseRelayFallsSilentMovesToTheOtherAndPublishesThere) {
  // Each relay behind a proxy that can stop passing bytes while keeping the
  // connection open: nothing fails, the relay is only never heard from again.
  // The link measures silence in turns: a step each time a relay answers it,
  // and each time it asks a relay whose proxy has gone silent. However late a
  // loaded machine lets a relay answer, that relay is never silent for long.
  constexpr int kLimitSteps = 40;
  TurnClock turns(1s);
  auto to = [](std::uint16_t port) { return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port); };
  auto proxy_a = link::link_testing::TcpProxy::start(rt_.executor(), to(relay_a_.port));
  auto proxy_b = link::link_testing::TcpProxy::start(rt_.executor(), to(relay_b_.port));
  turns.watch(*proxy_a, /*client_asks=*/true);
  turns.watch(*proxy_b, /*client_asks=*/true);
  const auto url_a = fmt::format("https://localhost:{}/", proxy_a->port());
  const auto url_b = fmt::format("https://localhost:{}/", proxy_b->port());
  link::LinkSettings settings;
  settings.relay_urls = {url_a, url_b};
  settings.relay_ping_interval = 20ms;
  settings.relay_silence_limit = kLimitSteps * turns.step();
  settings.clock = turns.clock();
  auto link = bind(std::move(settings));
  ASSERT_TRUE(wait_for_condition([&] { return link.current_relay() != nullptr; }, 1min));
  // The connection itself, not only its relay: one made again to the same
  // relay is another.
  const auto held = link.current_relay();
  const auto first = held->text();
  // A relay that answers its pings is kept well past the silence limit.
  const auto kept_from = turns.steps();
  ASSERT_TRUE(wait_for_condition(
      [&] { return turns.steps() >= kept_from + 3 * kLimitSteps || link.current_relay() != held; }, 1min));
  EXPECT_EQ(link.current_relay(), held);

  (first == url_a ? proxy_a : proxy_b)->set_silent(true);
  const auto second = first == url_a ? url_b : url_a;
  ASSERT_TRUE(wait_for_condition(
      [&] {
        auto now = link.current_relay();
        return now && now->text() == second;
      },
      1min));
  // The record moves with it, so a phone looking the host up finds it there.
  auto host_id = ed25519_public_key(key_->seed());
  std::vector<link::RelayServer> servers = {{link::parse_url(relay_a_.url).value(), 7842},
                                            {link::parse_url(relay_b_.url).value(), 7842}};
  auto targets = link::relay_targets(servers, cert_.cert_file()).value();
  ASSERT_TRUE(wait_for_condition(
      [&] {
        auto r = asio::co_spawn(rt_.new_strand(), link::fetch_address_record(targets[second == url_a ? 0 : 1], host_id),
                                asio::use_future)
                     .get();
        return r && *r && link::read_address_record(**r).value().relays == std::vector<std::string>{second};
      },
      1min));
  block_on(rt_, [](link::Link& l) -> asio::awaitable<bool> {
    co_await l.close();
    co_return true;
  }(link));
  proxy_a->stop();
  proxy_b->stop();
}

}  // namespace
}  // namespace hoplark::relay
