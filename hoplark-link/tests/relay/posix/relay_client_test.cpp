// The relay client against a scripted relay on loopback: what a relay that
// misbehaves on purpose does to the client's reading and writing.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "base/runtime.h"
#include "link/relay/http_head.h"
#include "link/relay/relay_client.h"
#include "link_testing/host_keys.h"
#include "link_testing/tls_certificate.h"

namespace hoplark::link {
namespace {

using namespace std::chrono_literals;

// Far more ping bytes than loopback's socket buffers hold on both sides, so
// a client that answered each ping before reading on would stop reading
// while this relay, which reads nothing until it has written everything,
// stops writing: neither would ever go on.
constexpr std::size_t kPings = 300'000;

struct FloodSeen {
  std::size_t pongs = 0;
  std::vector<std::uint8_t> last_pong;
  std::vector<std::uint8_t> datagram;
};

// Accepts one client, upgrades it, takes its proof and welcomes it; then
// sends kPings pings of 125 bytes and one datagram without reading, and only
// then reads what the client sent until its datagram comes.
asio::awaitable<Result<FloodSeen>> flooding_relay(asio::ip::tcp::acceptor& acceptor, TlsCredentials creds) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  auto tls = co_await TlsStream::accept(std::move(socket), creds, 10s);
  if (!tls) co_return std::unexpected(tls.error());
  std::string pending;
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto end = find_http_head_end(pending);
    if (!end) co_return std::unexpected(end.error());
    if (*end) break;
    auto n = co_await (*tls)->read_some(buf);
    if (!n || *n == 0) co_return fail("the client left during the upgrade");
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto head = parse_http_request(pending.substr(0, *find_http_head_end(pending).value()));
  if (!head) co_return std::unexpected(head.error());
  auto accept = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
      "{}\r\n\r\n",
      websocket_accept(std::string(head->header("sec-websocket-key").value_or(""))));
  if (auto ok =
          co_await (*tls)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(accept.data()), accept.size()));
      !ok)
    co_return std::unexpected(ok.error());
  WsReader reader(WsReader::Role::Server, 4096);
  auto next_message = [&]() -> asio::awaitable<Result<WsMessage>> {
    for (;;) {
      auto m = reader.next();
      if (!m) co_return fail(m.error().text);
      if (*m) co_return std::move(**m);
      auto n = co_await (*tls)->read_some(buf);
      if (!n || *n == 0) co_return fail("the client left");
      reader.feed(std::span(buf.data(), *n));
    }
  };
  if (auto proof = co_await next_message(); !proof) co_return std::unexpected(proof.error());
  auto welcome = websocket_frame(WsOpcode::Binary, write_relay_frame(RelayWelcome{}));
  if (auto ok = co_await (*tls)->write_all(welcome); !ok) co_return std::unexpected(ok.error());

  std::vector<std::uint8_t> flood;
  std::array<std::uint8_t, 125> payload{};
  for (std::size_t i = 0; i < kPings; ++i) {
    for (std::size_t b = 0; b < 8; ++b) payload[b] = static_cast<std::uint8_t>(i >> (8 * b));
    append_websocket_frame(flood, WsOpcode::Ping, {payload});
    if (flood.size() >= 1 << 20 || i + 1 == kPings) {
      if (auto ok = co_await (*tls)->write_all(flood); !ok) co_return std::unexpected(ok.error());
      flood.clear();
    }
  }
  const std::vector<std::uint8_t> datagram = {1, 2, 3, 4};
  auto receive = websocket_frame(WsOpcode::Binary, write_relay_frame(RelayReceive{RelayKey{}, datagram}));
  if (auto ok = co_await (*tls)->write_all(receive); !ok) co_return std::unexpected(ok.error());

  FloodSeen seen;
  for (;;) {
    auto m = co_await next_message();
    if (!m) co_return std::unexpected(m.error());
    if (m->op == WsOpcode::Pong) {
      ++seen.pongs;
      seen.last_pong = std::move(m->payload);
    } else if (m->op == WsOpcode::Binary) {
      auto f = read_relay_frame(m->payload);
      if (!f) co_return std::unexpected(f.error());
      if (auto* s = std::get_if<RelaySend>(&*f)) {
        seen.datagram = s->datagram;
        co_return seen;
      }
    }
  }
}

TEST(RelayClientTest, APingFloodNeitherStallsTheReaderNorTheDatagramsAndOnlyTheLatestPingIsAnswered) {
  link::link_testing::TestCertificate cert;
  Runtime rt(2, 1);
  auto strand = rt.new_strand();
  asio::ip::tcp::acceptor acceptor(strand, {asio::ip::make_address("127.0.0.1"), 0});
  auto server_creds = TlsCredentials::server_from_files(cert.cert_file(), cert.key_file()).value();
  auto relay = asio::co_spawn(strand, flooding_relay(acceptor, server_creds), asio::use_future);

  RelayTarget target{parse_url(fmt::format("https://localhost:{}/", acceptor.local_endpoint().port())).value(),
                     TlsCredentials::client_trusting_file(cert.cert_file()).value()};
  auto client_side = [](RelayTarget t, HostKey key) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
    auto c = co_await RelayClient::connect(std::move(t), key);
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    // The relay's datagram comes only after every ping: the reader must get
    // through them all while pongs are owed and the connection cannot take
    // them.
    for (;;) {
      auto f = co_await client->next();
      if (!f) co_return std::unexpected(f.error());
      auto* r = std::get_if<RelayReceive>(&*f);
      if (!r) continue;
      const std::vector<std::uint8_t> back = {9, 8, 7};
      if (auto ok = co_await client->send(RelayKey{}, back); !ok) co_return std::unexpected(ok.error());
      co_return r->datagram;
    }
  };
  // Bounds only so that a stalled pair fails instead of hanging: some 40 MB
  // of TLS through two sanitized ends take over a minute on a busy machine.
  auto got = asio::co_spawn(strand, with_timeout(5min, client_side(target, link_testing::key_of(7))), asio::use_future);
  ASSERT_EQ(got.wait_for(6min), std::future_status::ready) << "the client never read past the pings";
  auto datagram = got.get();
  ASSERT_TRUE(datagram) << "timed out";
  ASSERT_TRUE(*datagram) << datagram->error();
  EXPECT_EQ(**datagram, (std::vector<std::uint8_t>{1, 2, 3, 4}));

  ASSERT_EQ(relay.wait_for(5min), std::future_status::ready);
  auto seen = relay.get();
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(seen->datagram, (std::vector<std::uint8_t>{9, 8, 7}));
  // Owed pongs were folded together: far fewer than the pings, and the last
  // one answers the last ping.
  EXPECT_GE(seen->pongs, 1u);
  EXPECT_LT(seen->pongs, kPings / 2);
  ASSERT_EQ(seen->last_pong.size(), 125u);
  std::size_t last = 0;
  for (std::size_t b = 0; b < 8; ++b) last |= static_cast<std::size_t>(seen->last_pong[b]) << (8 * b);
  EXPECT_EQ(last, kPings - 1);
}

}  // namespace
}  // namespace hoplark::link
