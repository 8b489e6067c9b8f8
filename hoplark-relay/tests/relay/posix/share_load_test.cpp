// The relay program shared by one hostile address and a polite pair on
// loopback: the address opens many relay places, sends datagrams among them
// far faster than it reads them, floods pings with large payloads and reads
// each place slowly, so its queues stay full for as long as it likes; the
// pair, from another /24, exchanges datagrams at a phone's pace, and counts
// how many of them arrive. The pair runs on threads of its own, and each of
// its sides keeps no more than a few datagrams on the way to the other: a
// machine too busy to let the test's clients or the relay run delays the
// pair, and only a relay that turns its datagrams away loses them. The relay's budget and shares are those of the
// default limits scaled down sixteen times, so that the attack spends them
// within a few seconds. The relay's memory is printed before, during and
// after.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "base/bytes.h"
#include "base/runtime.h"
#include "base_testing/condition.h"
#include "link/relay/relay_client.h"
#include "link/relay/websocket.h"
#include "link_testing/host_keys.h"
#include "link_testing/tls_certificate.h"
#include "relay_program.h"
#include "source_probe.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;
using hoplark::base_testing::wait_for_condition;
using link::link_testing::key_of;
constexpr auto kWithError = asio::experimental::as_tuple(asio::use_awaitable);

constexpr int kPlaces = 64;
constexpr auto kTurn = 100ms;

link::RelayKey id_of(std::uint8_t fill) {
  return ed25519_public_key(key_of(fill).seed());
}

// One of the hostile address's places: each turn it sends its neighbour
// twenty datagrams, reads three frames and pings six times as many bytes as
// it reads, with the largest payload a ping may carry, until told to stop or
// the relay ends it.
asio::awaitable<void> hostile_place(link::RelayTarget target, std::uint8_t me, std::uint8_t neighbour,
                                    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<int>> ready) {
  auto c = co_await link::RelayClient::connect(target, key_of(me));
  if (!c) co_return;
  ++*ready;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer turn(ex);
  std::vector<std::uint8_t> datagrams;
  for (int i = 0; i < 20; ++i) (*c)->frame_datagram(datagrams, id_of(neighbour), std::vector<std::uint8_t>(1200, me));
  std::vector<std::uint8_t> pings;
  for (int i = 0; i < 170; ++i) {
    auto ping = link::websocket_frame(link::WsOpcode::Ping, std::vector<std::uint8_t>(125, me), 0x01020304);
    pings.insert(pings.end(), ping.begin(), ping.end());
  }
  while (!*stop) {
    if (!co_await (*c)->send_framed(datagrams) || !co_await (*c)->send_framed(pings)) break;
    bool read = true;
    for (int i = 0; i < 3 && read; ++i) {
      auto f = co_await with_timeout(10s, (*c)->next());
      read = f && *f;
    }
    if (!read) break;
    turn.expires_after(kTurn);
    co_await turn.async_wait(kWithError);
  }
  (*c)->close();
}

// What one side of the polite pair saw.
struct Polite {
  std::atomic<int> sent{0};
  std::atomic<int> received{0};
  std::atomic<int> limited{0};
  std::atomic<bool> failed{false};
};

// Datagrams a side of the pair may have on the way to the other: far more
// than a relay that forwards as they come holds for it (one or two), and
// 64 KB, which a queue that the attack left only its floor cannot take.
constexpr int kOnTheWay = 64;

// Sends the peer a 1,000-byte datagram every 5 ms until told to stop, but
// none while `kOnTheWay` of them have not reached it (`peer_side` counts what
// arrived); a sender woken late goes on from then, rather than sending at
// once what it missed.
asio::awaitable<void> polite_sender(std::shared_ptr<link::RelayClient> c, link::RelayKey peer,
                                    std::shared_ptr<Polite> me, std::shared_ptr<const Polite> peer_side,
                                    std::shared_ptr<std::atomic<bool>> stop) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pace(ex);
  auto next = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> d(1000, 0x5a);
  while (!*stop) {
    if (me->sent - peer_side->received >= kOnTheWay) {
      pace.expires_after(1ms);
      co_await pace.async_wait(kWithError);
      continue;
    }
    store_be32(d.data(), static_cast<std::uint32_t>(me->sent.load()));
    if (!co_await c->send(peer, d)) {
      me->failed = true;
      co_return;
    }
    ++me->sent;
    next = std::max(next + 5ms, std::chrono::steady_clock::now());
    pace.expires_at(next);
    co_await pace.async_wait(kWithError);
  }
}

// Counts the datagrams from the peer and the notices that it was limited.
asio::awaitable<void> polite_reader(std::shared_ptr<link::RelayClient> c, link::RelayKey peer,
                                    std::shared_ptr<Polite> me) {
  for (;;) {
    auto f = co_await c->next();
    if (!f) co_return;
    if (auto* r = std::get_if<link::RelayReceive>(&*f); r && r->peer == peer) ++me->received;
    if (std::holds_alternative<link::RelayLimited>(*f)) ++me->limited;
  }
}

class RelayShareLoadTest : public ::testing::Test {
 protected:
  link::RelayTarget target(std::uint16_t port) { return loopback_target(cert_, port, 30s); }
  std::shared_ptr<link::RelayClient> connect(const asio::any_io_executor& strand, std::uint16_t port,
                                             std::uint8_t fill) {
    auto c = asio::co_spawn(strand, link::RelayClient::connect(target(port), key_of(fill)), asio::use_future).get();
    EXPECT_TRUE(c) << c.error();
    return c ? *c : nullptr;
  }

  hoplark::link::link_testing::TestCertificate cert_;
  // The hostile places' threads, and the pair's: the places keep theirs
  // busy, and the pair must not wait behind them to send or read.
  Runtime rt_{2, 1};
  Runtime pair_rt_{2, 1};
};

TEST_F(RelayShareLoadTest, OneAddressThatFillsItsQueuesAndFloodsPingsLeavesAPolitePairItsDatagrams) {
  // The default budget, shares and floor divided by sixteen; a queue keeps
  // its default limit, so one address's places could hold four budgets.
  RelayProgram relay(
      cert_, {"--relay-queue-budget", std::to_string(16 << 20), "--relay-queue-per-source", std::to_string(1 << 20),
              "--relay-queue-per-site", std::to_string(2 << 20), "--relay-queue-floor", std::to_string(1024)});
  ASSERT_NE(relay.port, 0) << relay.process.output();
  auto before = relay.rss_kb();

  // The pair, from 127.0.1.0/24, through forwarders bound there.
  SourceForwarder from_a(pair_rt_.new_strand(), relay.port, "127.0.1.1");
  SourceForwarder from_b(pair_rt_.new_strand(), relay.port, "127.0.1.2");
  auto strand_a = pair_rt_.new_strand(), strand_b = pair_rt_.new_strand();
  auto a = connect(strand_a, from_a.port(), 1);
  auto b = connect(strand_b, from_b.port(), 2);
  ASSERT_TRUE(a && b);

  // The hostile address, 127.0.0.1, with all its places.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ready = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kPlaces; ++i) {
    auto me = static_cast<std::uint8_t>(100 + i), neighbour = static_cast<std::uint8_t>(100 + (i + 1) % kPlaces);
    asio::co_spawn(rt_.new_strand(), hostile_place(target(relay.port), me, neighbour, stop, ready),
                   [ended](std::exception_ptr) { ++*ended; });
  }
  ASSERT_TRUE(wait_for_condition([&] { return *ready == kPlaces; }, 120s)) << *ready << " places";
  // Long enough for the attack to spend what one address may hold many
  // times over.
  std::this_thread::sleep_for(3s);
  auto attacked = relay.rss_kb();

  auto pa = std::make_shared<Polite>(), pb = std::make_shared<Polite>();
  auto polite_stop = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(strand_a, polite_reader(a, id_of(2), pa), asio::detached);
  asio::co_spawn(strand_b, polite_reader(b, id_of(1), pb), asio::detached);
  asio::co_spawn(strand_a, polite_sender(a, id_of(2), pa, pb, polite_stop), asio::detached);
  asio::co_spawn(strand_b, polite_sender(b, id_of(1), pb, pa, polite_stop), asio::detached);
  // Eight seconds of the pair's stream at its pace, however long a busy
  // machine makes them (the time is only a bound on a pair that stopped).
  constexpr int kStream = 1600;
  ASSERT_TRUE(wait_for_condition(
      [&] { return (pa->sent >= kStream && pb->sent >= kStream) || pa->failed || pb->failed; }, 300s))
      << pa->sent << " and " << pb->sent << " datagrams sent";
  *polite_stop = true;
  auto during = relay.rss_kb();
  // What was sent arrives, or is lost for good, once the relay has written
  // what it holds for the pair.
  auto arrived = [&] { return pb->received == pa->sent && pa->received == pb->sent; };
  wait_for_condition(arrived, 30s);

  *stop = true;
  ASSERT_TRUE(wait_for_condition([&] { return *ended == kPlaces; }, 60s));
  asio::post(strand_a, [a] { a->close(); });
  asio::post(strand_b, [b] { b->close(); });
  fmt::print(
      "polite pair: {} of {} and {} of {} datagrams arrived, told {} and {} times of a limit; relay RSS {} KB "
      "before, {} KB attacked, {} KB with the pair, {} KB after\n",
      pb->received.load(), pa->sent.load(), pa->received.load(), pb->sent.load(), pa->limited.load(),
      pb->limited.load(), before, attacked, during, relay.rss_kb());
  EXPECT_FALSE(pa->failed || pb->failed);
  EXPECT_GE(pb->received * 100, pa->sent * 99);
  EXPECT_GE(pa->received * 100, pb->sent * 99);
  EXPECT_TRUE(relay.sanitizer_silent()) << relay.process.output();
}

}  // namespace
}  // namespace hoplark::relay
