// The relay shared by one hostile address and a polite pair on loopback:
// the address opens many relay places, sends datagrams among them far
// faster than it reads them, floods pings with large payloads and reads
// each place slowly, so that its queues hold its whole share of the relay's
// room for as long as it likes; the pair, from another /24, exchanges
// datagrams at a phone's pace. A quarter of the way in, one of the pair
// stops reading for a while (a phone whose app is paused, or whose radio
// hands over), and the relay holds what comes for it meanwhile: a quarter of
// what its address's share allows, more than the budget alone would leave
// it if the hostile address could hold more than its share.
// A relay that keeps its shares loses none of the pair's datagrams, so the
// test counts every one, and it checks from the relay's own figures that
// the hostile address held its share all the while.
//
// The relay runs on a thread of the test's own, as the program runs it, so
// that the test can read what its queues hold. Its budget and shares are
// those of the default limits scaled down sixteen times, so that the attack
// spends them within a few seconds. The pair runs on threads of its own,
// and each of its sides keeps no more than a few hundred datagrams on the
// way to the other: a machine too busy to let the test's clients or the
// relay run delays the pair, and only a relay that turns its datagrams away
// loses them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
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
#include "relay_testing/relay_on_thread.h"
#include "source_probe.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;
using hoplark::base_testing::wait_for_condition;
using link::link_testing::key_of;
using relay_testing::id_of;
constexpr auto kWithError = asio::experimental::as_tuple(asio::use_awaitable);

constexpr int kPlaces = 64;
constexpr auto kTurn = 100ms;

// The default budget, shares and floor divided by sixteen; a queue keeps
// its default limit, so one address's places could hold four budgets.
constexpr std::size_t kBudget = 16 << 20;
constexpr std::size_t kSourceShare = 1 << 20;
constexpr std::size_t kSiteShare = 2 << 20;
constexpr std::size_t kFloor = 1024;
// What the hostile address holds, at least half the time, once its attack
// has filled its share: the fullest-first rule stops it a little short, and
// a place's writer takes all its queue holds whenever the place has read
// enough, until the place's next turn fills it again.
constexpr std::size_t kShareFilled = kSourceShare * 3 / 4;
// What the relay holds for the pair's client that does not read: a quarter
// of its address's share, which a relay that keeps its shares always leaves
// it, and more than the budget's fullest-first rule alone would leave it
// once the hostile address held all the rest.
constexpr std::size_t kHeldForPaused = kSourceShare / 4;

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
  for (int i = 0; i < 20; ++i)
    (*c)->frame_datagram(datagrams, id_of(key_of(neighbour)), std::vector<std::uint8_t>(1200, me));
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
  // One past the highest number of a datagram received from the peer: one
  // that the relay lost before it is no longer on the way.
  std::atomic<int> next{0};
  std::atomic<int> limited{0};
  std::atomic<bool> failed{false};
};

// Datagrams a side of the pair may have on the way to the other: room for
// what the relay holds for a client that does not read (`kHeldForPaused`)
// and for what the systems' buffers and the relay's writer hold besides,
// yet less than the relay may hold for one client of an address, a little
// under half the address's share above the floor (the fullest-first rule):
// however late the test sees that the relay holds `kHeldForPaused`, all
// that is on the way fits, with the chunk the queue reserves last and what
// each chunk leaves unused.
constexpr int kOnTheWay = 416;
// What the relay counts for one of the pair's datagrams (with the largest
// head, the tag and the key), and its queues' chunk.
constexpr std::size_t kFrame = 1000 + 43, kChunk = QueueBudget::kWriteChunkMax;
static_assert(kOnTheWay * kFrame + kChunk + (kOnTheWay * kFrame / kChunk + 1) * kFrame < kSourceShare / 2 - 2 * kFrame);

bool waits_for_peer(const Polite& me, const Polite& peer_side) {
  return me.sent - peer_side.next >= kOnTheWay;
}

// Sends the peer a numbered 1,000-byte datagram every 5 ms until told to
// stop, but none while `kOnTheWay` of them have not reached it (`peer_side`
// says what arrived); a sender woken late goes on from then, rather than
// sending at once what it missed.
asio::awaitable<void> polite_sender(std::shared_ptr<link::RelayClient> c, link::RelayKey peer,
                                    std::shared_ptr<Polite> me, std::shared_ptr<const Polite> peer_side,
                                    std::shared_ptr<std::atomic<bool>> stop) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pace(ex);
  auto next = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> d(1000, 0x5a);
  while (!*stop) {
    if (waits_for_peer(*me, *peer_side)) {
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
    if (auto* r = std::get_if<link::RelayReceive>(&*f); r && r->peer == peer && r->datagram.size() >= 4) {
      ++me->received;
      auto number = static_cast<int>(load_be32(r->datagram.data()));
      if (number >= me->next) me->next = number + 1;
    }
    if (std::holds_alternative<link::RelayLimited>(*f)) ++me->limited;
  }
}

// What the relay was seen to hold, each time the test looked.
struct Seen {
  std::vector<std::size_t> looks;
  void saw(std::size_t held) { looks.push_back(held); }
  std::size_t most() const { return looks.empty() ? 0 : *std::ranges::max_element(looks); }
  std::size_t least() const { return looks.empty() ? 0 : *std::ranges::min_element(looks); }
  // What it held at least in half the looks.
  std::size_t median() const {
    auto sorted = looks;
    std::ranges::sort(sorted);
    return sorted.empty() ? 0 : sorted[sorted.size() / 2];
  }
};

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

TEST_F(RelayShareLoadTest, APolitePairThatPausesReadingLosesNoDatagramBesideAnAddressThatHoldsItsShare) {
  RelayLimits limits;
  limits.total_queue_bytes = kBudget;
  limits.source_queue_bytes = kSourceShare;
  limits.site_queue_bytes = kSiteShare;
  limits.queue_floor_bytes = kFloor;
  relay_testing::RelayOnThread relay(cert_, limits, [](RelayServerOptions& o) {
    // All the hostile places connect at once, from the test's one site.
    o.new_connections_per_site = {.per_second = 1e6, .burst = 1'000'000};
    // One of the pair stops reading for as long as a busy machine takes to
    // send what fills its queue: it must not be taken for a client that
    // never reads.
    o.stall_limit = 10min;
  });
  const auto hostile = asio::ip::make_address("127.0.0.1");
  const auto from_a = asio::ip::make_address("127.0.1.1"), from_b = asio::ip::make_address("127.0.1.2");

  // The pair, from 127.0.1.0/24, through forwarders bound there whose
  // buffers hold little of what the relay sends while they hold it.
  constexpr int kForwarderBuffer = 16 * 1024;
  SourceForwarder forward_a(pair_rt_.new_strand(), relay.port(), from_a.to_string(), kForwarderBuffer);
  SourceForwarder forward_b(pair_rt_.new_strand(), relay.port(), from_b.to_string(), kForwarderBuffer);
  auto strand_a = pair_rt_.new_strand(), strand_b = pair_rt_.new_strand();
  auto a = connect(strand_a, forward_a.port(), 1);
  auto b = connect(strand_b, forward_b.port(), 2);
  ASSERT_TRUE(a && b);

  // The hostile address, 127.0.0.1, with all its places, until its queues
  // hold its share.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ready = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kPlaces; ++i) {
    auto me = static_cast<std::uint8_t>(100 + i), neighbour = static_cast<std::uint8_t>(100 + (i + 1) % kPlaces);
    asio::co_spawn(rt_.new_strand(), hostile_place(target(relay.port()), me, neighbour, stop, ready),
                   [ended](std::exception_ptr) { ++*ended; });
  }
  ASSERT_TRUE(wait_for_condition([&] { return *ready == kPlaces; }, 120s)) << *ready << " places";
  ASSERT_TRUE(wait_for_condition([&] { return relay.held_by_source(hostile) >= kShareFilled; }, 120s))
      << "the hostile address holds " << relay.held_by_source(hostile) << " bytes";
  const auto attacked = relay.queued();
  const auto turned_away = relay.counters().dropped_budget;

  // From here on, what the relay holds for the hostile address is looked at
  // every few milliseconds, until the pair has sent all it sends.
  Seen hostile_held;
  auto watch = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      hostile_held.saw(relay.held_by_source(hostile));
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  };

  auto pa = std::make_shared<Polite>(), pb = std::make_shared<Polite>();
  auto polite_stop = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(strand_a, polite_reader(a, id_of(key_of(2)), pa), asio::detached);
  asio::co_spawn(strand_b, polite_reader(b, id_of(key_of(1)), pb), asio::detached);
  asio::co_spawn(strand_a, polite_sender(a, id_of(key_of(2)), pa, pb, polite_stop), asio::detached);
  asio::co_spawn(strand_b, polite_sender(b, id_of(key_of(1)), pb, pa, polite_stop), asio::detached);
  // Eight seconds of the pair's stream at its pace, however long a busy
  // machine makes them (the time limits only bound a pair that stopped).
  constexpr int kStream = 1600;
  auto failed = [&] { return pa->failed || pb->failed; };
  auto sent_at_least = [&](int n) { return [&, n] { return (pa->sent >= n && pb->sent >= n) || failed(); }; };
  // A quarter of the way in, b reads nothing until the relay holds what a
  // paused client needs, or until it tells a that it turned a's datagrams
  // away (the relay's own limit, or a loss the counts below report).
  Seen held_b;
  auto paused_enough = [&] {
    held_b.saw(relay.held_by_source(from_b));
    return held_b.most() >= kHeldForPaused || pa->limited > 0 || failed();
  };
  bool streamed = watch(sent_at_least(kStream / 4), 120s);
  forward_b.hold(true);
  streamed = streamed && watch(paused_enough, 120s);
  forward_b.hold(false);
  streamed = streamed && watch(sent_at_least(kStream), 120s);
  *polite_stop = true;
  const auto spent = relay.counters().dropped_budget - turned_away;
  const auto during = relay.queued();
  // What was sent arrives, or is lost for good, once the relay has written
  // what it holds for the pair.
  wait_for_condition([&] { return pb->received == pa->sent && pa->received == pb->sent; }, 30s);

  *stop = true;
  ASSERT_TRUE(wait_for_condition([&] { return *ended == kPlaces; }, 60s));
  asio::post(strand_a, [a] { a->close(); });
  asio::post(strand_b, [b] { b->close(); });
  auto lost = [](const Polite& from, const Polite& to) { return from.sent - to.received; };
  fmt::print(
      "polite pair: {} of {} and {} of {} datagrams arrived ({} and {} lost; the senders were told {} and {} "
      "times of a limit); while b did not read the relay held {} KB for it; the hostile address "
      "held {} KB of its {} KB share, from {} to {} KB; the budget and shares turned {} datagrams away; the relay's "
      "queues held "
      "{} KB attacked, {} KB with the pair\n",
      pb->received.load(), pa->sent.load(), pa->received.load(), pb->sent.load(), lost(*pa, *pb), lost(*pb, *pa),
      pa->limited.load(), pb->limited.load(), held_b.most() / 1024, hostile_held.median() / 1024, kSourceShare / 1024,
      hostile_held.least() / 1024, hostile_held.most() / 1024, spent, attacked / 1024, during / 1024);
  EXPECT_FALSE(failed());
  EXPECT_TRUE(streamed) << "the pair sent " << pa->sent << " and " << pb->sent << " of " << kStream << " datagrams";
  // Every datagram of the pair arrived.
  EXPECT_EQ(lost(*pa, *pb), 0) << pb->received << " of " << pa->sent << " datagrams from a arrived";
  EXPECT_EQ(lost(*pb, *pa), 0) << pa->received << " of " << pb->sent << " datagrams from b arrived";
  // The relay held what b needed while it did not read.
  EXPECT_GE(held_b.most(), kHeldForPaused);
  // All the while, the hostile address held its share (but for what its
  // writers had just taken) and never more, and the relay turned its
  // datagrams away.
  EXPECT_GE(hostile_held.median(), kShareFilled);
  EXPECT_LE(hostile_held.most(), kSourceShare);
  EXPECT_GT(spent, 0u);
}

}  // namespace
}  // namespace hoplark::relay
