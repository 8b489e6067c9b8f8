// The hub's queues on a controlled clock: one budget bounds every queue
// together and cuts the fullest first, late joiners included, one address
// or site holds no more than its share of it, every queue within the floor
// count keeps a floor nobody else can take however busy its writer is, a
// ping flood waits as one pong, last words are held beside the budget, a
// drained or closed queue gives its room back, a sender whose notice was
// dropped is told again, what the hub keeps for a sender and what it tells
// it are bounded whatever keys it names, a notice that finds no slot free
// is told in its turn at the member's next datagram, sent or received, and
// a member that leaves tells the senders it heard from last.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "link/address/reach.h"
#include "link/relay/relay_frames.h"
#include "link/relay/websocket.h"
#include "relay/hub.h"
#include "relay/server.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own count of the heap (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;

// A queue's frames wait in chunks of this much.
constexpr std::size_t kChunk = 32 * 1024;
// A full datagram's frame: its WebSocket head, tag and key.
constexpr std::size_t kFrame = link::kMaxUdpPayload + 4 + 1 + 32;

link::RelayKey hub_key(std::uint8_t n) {
  link::RelayKey k{};
  k.fill(n);
  return k;
}

asio::ip::address address(const char* text) {
  return asio::ip::make_address(text);
}

// An address of its own /64 in one IPv6 /48.
std::string fmt_v6(std::size_t n) {
  return "2001:db8:7:" + std::to_string(n) + "::1";
}

// Members whose queues nobody writes until the test takes from them; each
// connects from 10.0.0.<n> unless the test says otherwise.
struct Switchboard {
  explicit Switchboard(RelayLimits limits) : hub(limits) {}
  std::shared_ptr<Outbox> join(std::uint8_t n, const char* from = nullptr) {
    auto out = hub.outbox(address(from ? from : fmt_address(n).c_str()), [] {});
    numbers[n] = hub.join(hub_key(n), out, now);
    return out;
  }
  static std::string fmt_address(std::uint8_t n) { return "10.0.0." + std::to_string(n); }
  // Sends `count` full datagrams from `from` to `to`.
  void send(std::uint8_t from, std::uint8_t to, int count) {
    const std::vector<std::uint8_t> d(link::kMaxUdpPayload, 7);
    for (int i = 0; i < count; ++i) {
      hub.send(hub_key(from), numbers[from], hub_key(to), d, now);
      peak = std::max(peak, hub.budget().held());
    }
  }
  // Writes everything the queue holds.
  static void drain(Outbox& out) {
    while (!out.empty()) out.written(out.take());
  }
  Hub hub;
  std::map<std::uint8_t, std::uint64_t> numbers;
  MonoTime now = MonoTime{} + 1h;
  std::size_t peak = 0;
};

// Limits without floors or shares unless a test sets them, and no rate.
RelayLimits limits_of(std::size_t queue, std::size_t total) {
  RelayLimits l;
  l.queue_bytes = queue;
  l.total_queue_bytes = total;
  l.queue_floor_bytes = 0;
  l.source_queue_bytes = total;
  l.site_queue_bytes = total;
  l.rate_bytes_per_second = 1ull << 40;
  l.burst_bytes = 1ull << 40;
  // Floors are set aside for this many queues, more than any test opens.
  l.queues = 64;
  return l;
}

// What a datagram's frame reserves in a queue: its longest head, tag and key.
constexpr std::size_t kReserved = 10 + 1 + 32;

// Everything the queue holds, written out and read back as messages.
std::vector<link::WsMessage> written_out(Outbox& out) {
  std::vector<std::uint8_t> all;
  while (!out.empty()) {
    auto chunk = out.take();
    all.insert(all.end(), chunk.begin(), chunk.end());
    out.written(std::move(chunk));
  }
  link::WsReader reader(link::WsReader::Role::Client, 4096);
  reader.feed(all);
  std::vector<link::WsMessage> messages;
  for (auto m = reader.next(); m && *m; m = reader.next()) messages.push_back(std::move(**m));
  return messages;
}

// The heap's bytes handed out and not given back: a sanitizer's allocator
// counts its own; glibc's counts its arenas and its mapped blocks.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

TEST(HubTest, OneBudgetBoundsEveryQueueTogetherAndCutsTheFullestFirst) {
  constexpr std::size_t kQueue = 256 * 1024, kTotal = 512 * 1024;
  Switchboard s(limits_of(kQueue, kTotal));
  auto sender = s.join(1);
  auto stuck = s.join(2), slow = s.join(3), fast = s.join(4);

  // The first stuck queue fills to its own limit, well inside the budget. A
  // queue may overshoot by the chunk its last datagram started.
  s.send(1, 2, 1000);
  EXPECT_GE(stuck->held(), kQueue);
  EXPECT_LE(stuck->held(), kQueue + kChunk);
  EXPECT_GT(s.hub.counters().dropped_queue, 0u);
  EXPECT_EQ(s.hub.counters().dropped_budget, 0u);

  // A second one gets only part of what is left before the budget turns it
  // away, and a queue that holds nothing still takes its datagrams.
  s.send(1, 3, 1000);
  EXPECT_GT(s.hub.counters().dropped_budget, 0u);
  EXPECT_LT(slow->held(), stuck->held());
  auto forwarded = s.hub.counters().forwarded;
  s.send(1, 4, 1);
  EXPECT_EQ(s.hub.counters().forwarded, forwarded + 1);
  EXPECT_FALSE(fast->empty());
  Switchboard::drain(*fast);
  EXPECT_EQ(fast->held(), 0u);

  // However many queues fill, the relay holds no more than its budget.
  std::vector<std::shared_ptr<Outbox>> more;
  for (std::uint8_t n = 10; n < 30; ++n) {
    more.push_back(s.join(n));
    s.send(1, n, 200);
  }
  EXPECT_LE(s.peak, kTotal + kChunk);

  // What a closed queue held goes back, and another queue may grow again.
  auto before = slow->held();
  stuck->close();
  EXPECT_EQ(stuck->held(), 0u);
  s.send(1, 3, 50);
  EXPECT_GT(slow->held(), before);

  for (auto* o : {sender.get(), slow.get(), fast.get()}) Switchboard::drain(*o);
  for (auto& o : more) Switchboard::drain(*o);
  EXPECT_EQ(s.hub.budget().held(), 0u) << "drained queues hold no room";
}

// One address opens many places, keeps every queue full of datagrams and
// pongs and never drains them: it holds its share and no more, and a client
// of another address, whose queue fills too, is turned away by its own
// queue's limit only, never by the budget.
TEST(HubTest, OneAddressHoldsItsShareAndLeavesTheBudgetToOthers) {
  constexpr std::size_t kQueue = 64 * 1024, kTotal = 1 << 20, kShare = 256 * 1024;
  auto limits = limits_of(kQueue, kTotal);
  limits.source_queue_bytes = kShare;
  Switchboard s(limits);
  const char* attacker = "10.0.0.1";
  s.join(1, attacker);
  std::vector<std::shared_ptr<Outbox>> places;
  for (std::uint8_t n = 10; n < 60; ++n) places.push_back(s.join(n, attacker));
  const std::vector<std::uint8_t> ping(125, 1);
  for (std::uint8_t n = 10; n < 60; ++n) {
    s.send(1, n, 100);
    places[n - 10]->push_pong(ping);
  }
  EXPECT_GT(s.hub.counters().dropped_budget, 0u) << "the share turned the attacker away";
  EXPECT_LE(s.hub.budget().held_by_source(address(attacker)), kShare + kChunk);

  // Another address's receiver fills to its queue's limit, then is cut by
  // that limit alone.
  auto polite = s.join(2, "10.0.1.2");
  s.join(3, "10.0.1.3");
  auto budget_drops = s.hub.counters().dropped_budget;
  auto forwarded = s.hub.counters().forwarded;
  s.send(3, 2, 200);
  EXPECT_EQ(s.hub.counters().dropped_budget, budget_drops);
  EXPECT_GE(polite->held(), kQueue);
  EXPECT_GT(s.hub.counters().forwarded, forwarded);
  // Drained as it is sent, it takes every datagram.
  Switchboard::drain(*polite);
  forwarded = s.hub.counters().forwarded;
  auto drops = s.hub.counters().dropped_queue + s.hub.counters().dropped_budget;
  for (int i = 0; i < 500; ++i) {
    s.send(3, 2, 1);
    Switchboard::drain(*polite);
  }
  EXPECT_EQ(s.hub.counters().forwarded - forwarded, 500u);
  EXPECT_EQ(s.hub.counters().dropped_queue + s.hub.counters().dropped_budget, drops);
}

// Many addresses of many sites, each within its share, spend the whole
// budget: a queue then still takes what its floor holds, and a client that
// reads as fast as it is sent to loses nothing.
TEST(HubTest, EveryQueueKeepsItsFloorWhenTheBudgetIsSpent) {
  constexpr std::size_t kQueue = 256 * 1024, kTotal = 1 << 20, kFloor = 16 * 1024;
  auto limits = limits_of(kQueue, kTotal);
  limits.queue_floor_bytes = kFloor;
  limits.queues = 24;
  Switchboard s(limits);
  s.join(1, "10.9.9.1");
  std::vector<std::shared_ptr<Outbox>> full;
  for (std::uint8_t n = 10; n < 30; ++n) {
    full.push_back(s.join(n, ("10.0." + std::to_string(n) + ".1").c_str()));
    s.send(1, n, 400);
  }
  ASSERT_GT(s.hub.counters().dropped_budget, 0u) << "the budget is spent";
  // The floors are set aside from the budget; a queue passes its floor by
  // at most the chunk its last datagram started.
  EXPECT_LE(s.peak, kTotal + full.size() * kChunk);

  auto polite = s.join(2, "10.1.0.2");
  s.join(3, "10.1.0.3");
  s.send(3, 2, 100);
  EXPECT_GE(polite->held(), kFloor) << "the floor is its own";
  Switchboard::drain(*polite);
  auto forwarded = s.hub.counters().forwarded;
  for (int i = 0; i < 500; ++i) {
    s.send(3, 2, 1);
    Switchboard::drain(*polite);
  }
  EXPECT_EQ(s.hub.counters().forwarded - forwarded, 500u);
}

// The shares, one row each: the queues of one address, and of one site
// spread over many addresses, hold at most their share above their floors.
TEST(HubTest, AnAddressAndASiteHoldNoMoreThanTheirShares) {
  struct Case {
    const char* name;
    std::size_t source_share, site_share;
    // The queues' addresses, by the member's number.
    std::string (*from)(std::uint8_t);
    std::size_t (QueueBudget::*held)(const asio::ip::address&) const;
    std::size_t share;
  };
  const Case cases[] = {
      {"one IPv4 address", 128 * 1024, 1 << 20, [](std::uint8_t) { return std::string("10.0.0.1"); },
       &QueueBudget::held_by_source, 128 * 1024},
      {"one IPv6 /64", 128 * 1024, 1 << 20, [](std::uint8_t n) { return "2001:db8:0:1::" + std::to_string(n); },
       &QueueBudget::held_by_source, 128 * 1024},
      {"one IPv4 /24", 1 << 20, 192 * 1024, [](std::uint8_t n) { return "10.0.0." + std::to_string(n); },
       &QueueBudget::held_by_site, 192 * 1024},
      {"one IPv6 /48", 1 << 20, 192 * 1024, [](std::uint8_t n) { return "2001:db8:0:" + std::to_string(n) + "::1"; },
       &QueueBudget::held_by_site, 192 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = limits_of(64 * 1024, 4 << 20);
    limits.queue_floor_bytes = 4 * 1024;
    limits.source_queue_bytes = c.source_share;
    limits.site_queue_bytes = c.site_share;
    Switchboard s(limits);
    s.join(1, "192.0.2.1");
    std::vector<std::shared_ptr<Outbox>> places;
    for (std::uint8_t n = 10; n < 40; ++n) {
      places.push_back(s.join(n, c.from(n).c_str()));
      s.send(1, n, 100);
    }
    EXPECT_GT(s.hub.counters().dropped_budget, 0u);
    auto held = (s.hub.budget().*c.held)(address(c.from(10).c_str()));
    // What is reserved is what is admitted: the share is reached to within
    // the datagrams that no longer fit, and never passed.
    EXPECT_GE(held, c.share - 2 * kFrame);
    EXPECT_LE(held, c.share);
  }
}

// A switchboard whose budget above the floors is spent: member 1 (at
// 10.9.9.1) fills the queues of members `first` to `last` (each joining
// from a /24 of its own, 10.0.n.1) while their writers are always busy, a
// chunk taken and never written.
struct SpentBudget {
  SpentBudget(RelayLimits limits, std::uint8_t first, std::uint8_t last) : s(limits) {
    s.join(1, "10.9.9.1");
    for (std::uint8_t n = first; n <= last; ++n) join_busy(n);
  }
  void join_busy(std::uint8_t n) {
    queues.push_back(s.join(n, ("10.0." + std::to_string(n) + ".1").c_str()));
    s.send(1, n, 1000);
    taken.push_back(queues.back()->take());
    s.send(1, n, 1000);
  }
  Switchboard s;
  std::vector<std::shared_ptr<Outbox>> queues;
  std::vector<std::vector<std::uint8_t>> taken;
};

// A queue takes datagrams up to its floor whatever every other queue
// holds, with a chunk always being written as with none: its writer takes
// a few datagrams a turn, and a few more come while it writes them.
TEST(HubTest, ABusyWriterKeepsItsFloorWhenTheBudgetIsSpent) {
  constexpr std::size_t kFloor = 16 * 1024;
  struct Case {
    const char* name;
    int per_write;
    bool writing;
  };
  for (const auto& c : {Case{"one a write", 1, true}, Case{"four a write", 4, true}, Case{"eight a write", 8, true},
                        Case{"a floor's worth a write", int(kFloor / kFrame), true},
                        Case{"a floor's worth into an idle queue", int(kFloor / kFrame), false}}) {
    SCOPED_TRACE(c.name);
    auto limits = limits_of(256 * 1024, 1 << 20);
    limits.queue_floor_bytes = kFloor;
    limits.queues = 40;
    SpentBudget spent(limits, 10, 39);
    auto& s = spent.s;
    ASSERT_GT(s.hub.counters().dropped_budget, 0u) << "the budget is spent";

    auto polite = s.join(2, "10.1.0.2");
    s.join(3, "10.1.0.3");
    auto before = s.hub.counters();
    for (int round = 0; round < 50; ++round) {
      auto chunk = c.writing ? polite->take() : std::vector<std::uint8_t>{};
      if (c.writing) {
        EXPECT_TRUE(round == 0 || !chunk.empty());
      }
      s.send(3, 2, c.per_write);
      if (c.writing) {
        polite->written(std::move(chunk));
      } else {
        Switchboard::drain(*polite);
      }
    }
    EXPECT_EQ(s.hub.counters().forwarded - before.forwarded, 50u * c.per_write);
    EXPECT_EQ(s.hub.counters().dropped_budget, before.dropped_budget);
    // Past its floor the spent budget turns it away.
    s.send(3, 2, 100);
    EXPECT_GT(s.hub.counters().dropped_budget, before.dropped_budget);
    EXPECT_LE(polite->held(), kFloor + 2 * kFrame);
  }
}

// What waits in every queue stays within the budget however many queues
// join after it is spent, each of them keeping its floor; with the chunk
// every writer is writing and every client's last words, the relay holds
// no more than the bound its budget states.
TEST(HubTest, TheBudgetHoldsWithQueuesThatJoinAfterItIsSpent) {
  constexpr std::size_t kTotal = 1 << 20, kFloor = 16 * 1024, kQueues = 48;
  auto limits = limits_of(256 * 1024, kTotal);
  limits.queue_floor_bytes = kFloor;
  limits.queues = kQueues;
  SpentBudget spent(limits, 10, 19);
  auto& s = spent.s;
  auto& queues = spent.queues;
  ASSERT_GT(s.hub.counters().dropped_budget, 0u) << "the budget is spent";
  // The rest of the places join, each with a writer that never finishes.
  for (std::uint8_t n = 20; n < 10 + kQueues - 1; ++n) {
    spent.join_busy(n);
    EXPECT_GE(queues.back()->held(), kFloor - kFrame) << "a late joiner keeps its floor";
  }
  EXPECT_LE(s.hub.budget().queued(), kTotal);
  auto close = link::websocket_close_frame(link::kWsCloseNormal, "the relay is stopping");
  for (auto& q : queues) {
    q->push_final(link::websocket_frame(link::WsOpcode::Binary, link::write_relay_frame(link::RelayReplaced{})));
    q->push_final(close);
  }
  EXPECT_LE(s.peak, kTotal + kQueues * QueueBudget::kWriteChunkMax);
  EXPECT_LE(s.hub.budget().held(), kTotal + kQueues * (QueueBudget::kWriteChunkMax + QueueBudget::kLastWordsMax));
}

// A site at the relay's connection cap for it, every queue full and its
// writer busy, holds no more than the site's share above its floors.
TEST(HubTest, ASiteAtItsConnectionCapHoldsNoMoreThanItsShare) {
  const RelayServerOptions options;
  struct Case {
    const char* name;
    std::size_t places;
    std::string (*from)(std::size_t);
  };
  const Case cases[] = {
      {"an IPv6 /48", options.max_connections_per_site, [](std::size_t n) { return fmt_v6(n); }},
      {"an IPv4 /24", options.max_connections_per_network,
       [](std::size_t n) { return "10.7.7." + std::to_string(n % 250 + 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = options.limits;
    limits.queues = options.max_connections;
    limits.rate_bytes_per_second = 1ull << 40;
    limits.burst_bytes = 1ull << 40;
    Hub hub(limits);
    auto now = MonoTime{} + 1h;
    auto sender = hub.outbox(address("192.0.2.1"), [] {});
    auto sender_number = hub.join(hub_key(0), sender, now);
    const std::vector<std::uint8_t> d(link::kMaxUdpPayload, 7);
    std::vector<std::shared_ptr<Outbox>> places;
    std::vector<std::vector<std::uint8_t>> taken;
    for (std::size_t n = 0; n < c.places; ++n) {
      link::RelayKey key{};
      key[0] = 1;
      key[1] = static_cast<std::uint8_t>(n >> 8);
      key[2] = static_cast<std::uint8_t>(n);
      places.push_back(hub.outbox(address(c.from(n).c_str()), [] {}));
      hub.join(key, places.back(), now);
      for (int round = 0; round < 2; ++round) {
        for (std::uint64_t before = ~0ull; before != hub.counters().forwarded;) {
          before = hub.counters().forwarded;
          for (int i = 0; i < 64; ++i) hub.send(hub_key(0), sender_number, key, d, now);
        }
        if (round == 0) taken.push_back(places.back()->take());
      }
      // The sender's notices of the drops do not fill its own queue.
      Switchboard::drain(*sender);
    }
    auto held = hub.budget().held_by_site(address(c.from(0).c_str()));
    EXPECT_LE(held, limits.site_queue_bytes);
    EXPECT_GE(held, limits.site_queue_bytes * 9 / 10) << "the share, not another limit, bounds it";
    std::size_t queued = 0;
    for (const auto& p : places) queued += p->held();
    EXPECT_LE(queued, c.places * limits.queue_floor_bytes + limits.site_queue_bytes);
  }
}

// A notice that the sender's own full queue dropped was not heard: the
// next reason to tell it is told at once, not a notice interval later.
TEST(HubTest, ADroppedNoticeDoesNotSilenceTheNext) {
  struct Case {
    const char* name;
    // Who the sender sends to: a member whose queue is full, or a key absent.
    std::uint8_t to;
    bool limited;
  };
  for (const auto& c : {Case{"a full queue", 2, true}, Case{"an absent peer", 9, false}}) {
    SCOPED_TRACE(c.name);
    Switchboard s(limits_of(64 * 1024, 1 << 20));
    auto sender = s.join(1);
    s.join(2);
    s.join(3);
    s.send(1, 2, 200);
    // The sender's own queue fills with what a third sends it, so the
    // notice of its next drop, an interval after the last, finds no room.
    s.send(3, 1, 200);
    for (int i = 0; i < 1000 && sender->push_notice(std::vector<std::uint8_t>{0x82, 0}); ++i) {
    }
    s.now += s.hub.limits().notice_interval;
    auto dropped = s.hub.counters().dropped_queue;
    s.send(1, c.to, 1);
    ASSERT_GT(s.hub.counters().dropped_queue + s.hub.counters().dropped_absent, dropped);
    Switchboard::drain(*sender);
    s.now += 1ms;
    s.send(1, c.to, 1);
    std::vector<std::uint8_t> all;
    while (!sender->empty()) {
      auto chunk = sender->take();
      all.insert(all.end(), chunk.begin(), chunk.end());
      sender->written(std::move(chunk));
    }
    link::WsReader reader(link::WsReader::Role::Client, 4096);
    reader.feed(all);
    bool told = false;
    for (;;) {
      auto m = reader.next();
      ASSERT_TRUE(m);
      if (!*m) break;
      auto f = link::read_relay_frame((*m)->payload);
      ASSERT_TRUE(f);
      told = told || (c.limited ? std::holds_alternative<link::RelayLimited>(*f)
                                : std::holds_alternative<link::RelayPeerGone>(*f));
    }
    EXPECT_TRUE(told);
  }
}

// A client that pings again and again while its pong waits gets one pong,
// for its latest ping, and the pongs hold one pong's room.
TEST(HubTest, APingFloodWaitsAsOnePongForTheLatestPing) {
  Switchboard s(limits_of(64 * 1024, 1 << 20));
  auto out = s.join(2);
  for (int i = 0; i < 1000; ++i) out->push_pong(std::vector<std::uint8_t>(125, static_cast<std::uint8_t>(i)));
  auto held = out->held();
  EXPECT_LT(held, 256u);
  auto chunk = out->take();
  EXPECT_TRUE(out->empty());
  link::WsReader reader(link::WsReader::Role::Client, 4096);
  reader.feed(chunk);
  auto pong = reader.next();
  ASSERT_TRUE(pong && *pong);
  EXPECT_EQ((*pong)->op, link::WsOpcode::Pong);
  EXPECT_EQ((*pong)->payload, std::vector<std::uint8_t>(125, static_cast<std::uint8_t>(999)));
  EXPECT_FALSE(reader.has_whole_frame()) << "one pong";
  out->written(std::move(chunk));
  EXPECT_EQ(out->held(), 0u);
  // Once it went out, the next ping is answered on its own.
  out->push_pong(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_FALSE(out->empty());
}

// A full queue takes no more pongs or notices, but its client is still told
// that another connection took over, or why it is closed.
TEST(HubTest, AFullQueueTakesNoPongsOrNoticesButItsLastWords) {
  constexpr std::size_t kQueue = 64 * 1024;
  Switchboard s(limits_of(kQueue, 1 << 20));
  s.join(1);
  auto out = s.join(2);
  s.send(1, 2, 200);
  ASSERT_GE(out->held(), kQueue - kFrame);
  // Notices may take what is left of the room its datagrams reserved.
  const std::vector<std::uint8_t> notice{0x82, 0};
  for (int i = 0; i < 1000 && out->push_notice(notice); ++i) {
  }
  auto held = out->held();
  out->push_pong(std::vector<std::uint8_t>{1});
  EXPECT_FALSE(out->push_notice(notice));
  EXPECT_EQ(out->held(), held);
  s.join(2);
  EXPECT_TRUE(out->replaced);
  auto close = link::websocket_close_frame(link::kWsCloseNormal, "");
  out->push_final(close);
  std::vector<std::uint8_t> all;
  while (!out->empty()) {
    auto chunk = out->take();
    all.insert(all.end(), chunk.begin(), chunk.end());
    out->written(std::move(chunk));
  }
  link::WsReader reader(link::WsReader::Role::Client, 4096);
  reader.feed(all);
  std::vector<link::WsOpcode> ops;
  bool replaced = false;
  for (;;) {
    auto m = reader.next();
    ASSERT_TRUE(m);
    if (!*m) break;
    ops.push_back((*m)->op);
    if ((*m)->op == link::WsOpcode::Binary) {
      auto f = link::read_relay_frame((*m)->payload);
      replaced = replaced || (f && std::holds_alternative<link::RelayReplaced>(*f));
    }
  }
  EXPECT_TRUE(replaced);
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back(), link::WsOpcode::Close);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), link::WsOpcode::Pong), 0);
}

// A chunk taken by the writer no longer waits: the queue's room goes down
// by it, and the relay holds it as being written until it is written. Once
// the burst has been written the queue holds nothing, and the next datagram
// starts a chunk twice the size of the last one written.
TEST(HubTest, AQueueGivesBackWhatItsWriterTakesAndHoldsNothingOnceDrained) {
  Switchboard s(limits_of(1 << 20, 64 << 20));
  auto sender = s.join(1);
  auto out = s.join(2);
  s.send(1, 2, 600);
  auto held = out->held();
  EXPECT_GE(held, 600 * kFrame);
  EXPECT_LT(held, 600 * kFrame + kFrame * 600 / (kChunk / kFrame));

  auto first = out->take();
  ASSERT_EQ(first.capacity(), kChunk) << "the burst's first chunk grew whole";
  auto second_held = out->held();
  EXPECT_EQ(second_held, held - first.capacity());
  EXPECT_EQ(out->writing(), first.capacity());
  EXPECT_EQ(s.hub.budget().held(), held);
  out->written(std::move(first));
  EXPECT_EQ(out->writing(), 0u);
  EXPECT_EQ(s.hub.budget().held(), second_held);
  auto second = out->take();
  ASSERT_EQ(second.capacity(), kChunk);
  out->written(std::move(second));
  EXPECT_EQ(out->held(), second_held - kChunk);

  std::size_t last = 0;
  while (!out->empty()) {
    auto chunk = out->take();
    last = chunk.size();
    out->written(std::move(chunk));
  }
  EXPECT_EQ(out->held(), 0u);
  s.send(1, 2, 1);
  EXPECT_EQ(out->held(), std::clamp<std::size_t>(2 * last, 4 * 1024, kChunk));
  Switchboard::drain(*out);
  Switchboard::drain(*sender);
  EXPECT_EQ(s.hub.budget().held(), 0u);
}

// A sender hears of a limit on one peer, or that it is absent, at most once
// a notice interval while that peer is among the latest it was told of; a
// peer that was there for its datagrams since, whether its queue took them
// or refused them, is no longer absent, and the notice that it left is the
// news of its absence, not told again when it is named.
TEST(HubTest, ASenderHearsOfOnePeerAtMostOnceAnInterval) {
  struct Case {
    const char* name;
    // Member 1 sends, about peer 9.
    void (*run)(Switchboard&);
    std::size_t told;
  };
  const Case cases[] = {
      {"absent twice within an interval",
       [](Switchboard& s) {
         s.send(1, 9, 1);
         s.now += s.hub.limits().notice_interval - 1ms;
         s.send(1, 9, 1);
       },
       1},
      {"absent again an interval later",
       [](Switchboard& s) {
         s.send(1, 9, 1);
         s.now += s.hub.limits().notice_interval;
         s.send(1, 9, 1);
       },
       2},
      {"absent again after as many others as are kept",
       [](Switchboard& s) {
         s.send(1, 9, 1);
         for (std::uint8_t k = 20; k < 20 + Hub::kNoticesKept - 1; ++k) s.send(1, k, 1);
         s.send(1, 9, 1);
       },
       1},
      {"absent again after it came, took a datagram and left",
       [](Switchboard& s) {
         s.send(1, 9, 1);
         s.join(9);
         s.send(1, 9, 1);
         s.hub.leave(hub_key(9), s.numbers[9], s.now);
         s.send(1, 9, 1);
       },
       2},
      {"absent again after it came, its full queue refused a datagram, and it left",
       [](Switchboard& s) {
         s.send(1, 9, 1);
         s.join(9);
         s.join(2);
         s.send(2, 9, 200);
         s.send(1, 9, 1);
         s.hub.leave(hub_key(9), s.numbers[9], s.now);
       },
       3},
      {"a full queue, again within an interval",
       [](Switchboard& s) {
         s.join(9);
         s.send(1, 9, 200);
         s.now += s.hub.limits().notice_interval - 1ms;
         s.send(1, 9, 1);
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Switchboard s(limits_of(64 * 1024, 1 << 20));
    auto sender = s.join(1);
    c.run(s);
    std::size_t told = 0;
    for (const auto& m : written_out(*sender)) {
      auto f = link::read_relay_frame(m.payload);
      ASSERT_TRUE(f);
      if (auto* g = std::get_if<link::RelayPeerGone>(&*f)) told += g->peer == hub_key(9);
      if (auto* l = std::get_if<link::RelayLimited>(&*f)) told += l->peer == hub_key(9);
    }
    EXPECT_EQ(told, c.told);
  }
}

// A member that names a million keys no one holds, reading what it is told,
// is told of as many as it keeps, and the hub keeps no more for it than its
// bound.
TEST(HubTest, AMemberNamingAMillionAbsentKeysLeavesTheHubWithinItsBound) {
  constexpr std::uint32_t kKeys = 1'000'000;
  Switchboard s(limits_of(64 * 1024, 1 << 20));
  auto sender = s.hub.outbox(address("10.0.0.1"), [] {});
  const std::vector<std::uint8_t> d(1, 7);
  std::size_t written = 0;
  auto drain = [&] {
    while (!sender->empty()) {
      auto chunk = sender->take();
      written += chunk.size();
      sender->written(std::move(chunk));
    }
  };
  const auto before = heap_in_use();
  auto number = s.hub.join(hub_key(1), sender, s.now);
  link::RelayKey to{};
  for (std::uint32_t i = 0; i < kKeys; ++i) {
    std::memcpy(to.data(), &i, sizeof i);
    s.hub.send(hub_key(1), number, to, d, s.now);
    if (i % 64 == 63) drain();
    // The bound holds all along: what grows with the keys named shows here
    // long before the million.
    if (i % 4096 == 4095) {
      ASSERT_LE(heap_in_use(), before + Hub::kMemberBytes) << "after " << i + 1 << " keys";
    }
  }
  drain();
  const auto after = heap_in_use();
  EXPECT_EQ(s.hub.counters().dropped_absent, kKeys);
  auto gone = link::websocket_frame(link::WsOpcode::Binary, link::write_relay_frame(link::RelayPeerGone{}));
  EXPECT_EQ(written, Hub::kNoticesKept * gone.size()) << "told of as many keys as it keeps, within the interval";
  EXPECT_LE(after, before + Hub::kMemberBytes) << after - before << " bytes kept";
}

// A key of its own for each number, one-byte keys being too few.
link::RelayKey numbered_key(std::uint32_t n) {
  link::RelayKey k{};
  k[0] = 0xee;
  std::memcpy(k.data() + 1, &n, sizeof n);
  return k;
}

// What a sender was told of a peer, and when.
struct Told {
  MonoTime at;
  link::RelayKey peer;
};

// Reads the notices `sender` was told since it was last read, at `now`;
// other frames (datagrams) are passed over.
void read_told(Outbox& sender, MonoTime now, std::vector<Told>& told) {
  for (const auto& m : written_out(sender)) {
    auto f = link::read_relay_frame(m.payload);
    ASSERT_TRUE(f);
    if (auto* g = std::get_if<link::RelayPeerGone>(&*f)) told.push_back({now, g->peer});
    if (auto* l = std::get_if<link::RelayLimited>(&*f)) told.push_back({now, l->peer});
  }
}

// The notices past as many as are kept within an interval.
std::size_t crowded(const std::vector<Told>& told, std::chrono::milliseconds interval) {
  std::size_t n = 0;
  for (std::size_t i = Hub::kNoticesKept; i < told.size(); ++i)
    n += told[i].at - told[i - Hub::kNoticesKept].at < interval;
  return n;
}

// The notices of a peer told within an interval of its last.
std::size_t repeated(const std::vector<Told>& told, std::chrono::milliseconds interval) {
  std::map<link::RelayKey, MonoTime> last;
  std::size_t n = 0;
  for (const auto& t : told) {
    auto [it, first] = last.emplace(t.peer, t.at);
    if (!first) {
      n += t.at - it->second < interval;
      it->second = t.at;
    }
  }
  return n;
}

// A member sends a second's worth of one-byte datagrams to peers no one
// holds, in turn, and reads what it is told as it goes. However many peers
// it names, it hears of no more than the hub keeps in any interval, of no
// peer twice in one, and so never more than a notice a peer an interval
// would give it; a host with a few more absent peers than are kept still
// hears of each, evenly spread or in bursts.
TEST(HubTest, ASenderIsToldOfAtMostTheKeptNumberOfPeersAnIntervalHoweverManyItNames) {
  struct Case {
    const char* name;
    std::uint32_t peers;
    // Datagrams come evenly over the second, or in bursts to every peer.
    std::chrono::milliseconds burst_every;
    bool each_told;
  };
  const Case cases[] = {
      {"as many peers as are kept", Hub::kNoticesKept, 0ms, true},
      {"one more", Hub::kNoticesKept + 1, 0ms, true},
      {"one more, in bursts", Hub::kNoticesKept + 1, 20ms, true},
      {"twice as many, in bursts", 2 * Hub::kNoticesKept, 20ms, true},
      {"4,096", 4096, 0ms, false},
  };
  constexpr int kDatagrams = 100'000;
  constexpr auto kSpan = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Switchboard s(limits_of(64 * 1024, 1 << 20));
    auto sender = s.join(1);
    const auto interval = s.hub.limits().notice_interval;
    const auto start = s.now;
    std::vector<Told> told;
    const std::vector<std::uint8_t> d(1, 7);
    auto send_to = [&](std::uint32_t peer) {
      s.hub.send(hub_key(1), s.numbers[1], numbered_key(peer), d, s.now);
      read_told(*sender, s.now, told);
    };
    if (c.burst_every == 0ms) {
      for (int i = 0; i < kDatagrams; ++i) {
        s.now = start + i * std::chrono::duration_cast<std::chrono::nanoseconds>(kSpan) / kDatagrams;
        send_to(static_cast<std::uint32_t>(i) % c.peers);
      }
    } else {
      const int bursts = static_cast<int>(kSpan / c.burst_every);
      for (int b = 0; b < bursts; ++b) {
        s.now = start + b * c.burst_every;
        for (int i = 0; i < kDatagrams / bursts; ++i) send_to(static_cast<std::uint32_t>(i) % c.peers);
      }
    }
    const auto intervals = static_cast<std::size_t>(kSpan / interval);
    EXPECT_LE(told.size(), std::min<std::size_t>(c.peers, Hub::kNoticesKept) * intervals);
    EXPECT_EQ(crowded(told, interval), 0u) << "notices past as many as are kept within an interval";
    EXPECT_EQ(repeated(told, interval), 0u) << "notices of a peer told within the interval";
    if (c.each_told) {
      std::set<link::RelayKey> peers;
      for (const auto& t : told) peers.insert(t.peer);
      EXPECT_EQ(peers.size(), c.peers) << "a peer never told of";
    }
    if (c.peers == Hub::kNoticesKept) {
      EXPECT_EQ(told.size(), c.peers * intervals) << "each peer once an interval";
    }
  }
}

// Eight peers named every 10 ms keep every kept notice busy; a ninth named
// more rarely, at any pace, still has its turn: whenever a peer is named it
// was told of within the interval before, or is told within the interval
// after (at the sender's next datagram once it is its turn), while no more
// than the kept number of notices go out in any interval and none of one
// peer twice in one.
TEST(HubTest, APeerNamedRarelyBesideBusyOnesIsToldInItsTurn) {
  constexpr std::chrono::milliseconds kTick = 10ms, kSpan = 20s;
  for (std::chrono::milliseconds pace : {300ms, 500ms, 1000ms, 2000ms, 5000ms}) {
    SCOPED_TRACE(testing::Message() << "the ninth named every " << pace.count() << " ms");
    Switchboard s(limits_of(64 * 1024, 1 << 20));
    auto sender = s.join(1);
    const auto interval = s.hub.limits().notice_interval;
    const auto start = s.now;
    std::vector<Told> told;
    std::map<link::RelayKey, std::vector<MonoTime>> named;
    const std::vector<std::uint8_t> d(1, 7);
    auto name = [&](std::uint32_t peer) {
      s.hub.send(hub_key(1), s.numbers[1], numbered_key(peer), d, s.now);
      named[numbered_key(peer)].push_back(s.now);
      read_told(*sender, s.now, told);
    };
    for (auto t = 0ms; t < kSpan; t += kTick) {
      s.now = start + t;
      for (std::uint32_t peer = 0; peer < Hub::kNoticesKept; ++peer) name(peer);
      if (t % pace == 0ms) name(Hub::kNoticesKept);
    }
    EXPECT_EQ(crowded(told, interval), 0u) << "notices past as many as are kept within an interval";
    EXPECT_EQ(repeated(told, interval), 0u) << "notices of a peer told within the interval";
    std::map<link::RelayKey, std::vector<MonoTime>> told_of;
    for (const auto& t : told) told_of[t.peer].push_back(t.at);
    for (const auto& [peer, times] : named) {
      SCOPED_TRACE(testing::Message() << "peer " << static_cast<int>(peer[1]));
      const auto& notices = told_of[peer];
      std::size_t untold = 0;
      for (auto at : times) {
        // A naming near the end may still be waiting for its turn.
        if (at + interval + kTick > start + kSpan) break;
        auto after = std::lower_bound(notices.begin(), notices.end(), at - interval);
        untold += after == notices.end() || *after > at + interval + kTick;
      }
      EXPECT_EQ(untold, 0u) << "of " << times.size() << " namings, told of " << notices.size() << " times";
    }
  }
}

// A peer that comes and goes, taken for absent each time it went, draws no
// more notices than the interval allows, those its leaving sends included;
// its sender is never told it is absent while it is there, and learns that
// it left at the end within the interval after it went.
TEST(HubTest, APeerThatComesAndGoesDrawsNoMoreNoticesThanTheIntervalAllows) {
  constexpr auto kTick = 5ms;
  struct Case {
    const char* name;
    // Peers the sender names absent first, at the start, and whether it
    // names peer 9 absent then too.
    std::uint8_t others;
    bool named_first;
    // How often peer 9 then comes, takes a datagram of the sender's and goes.
    int visits;
  };
  const Case cases[] = {
      {"twenty visits in 200 ms", 0, false, 20},
      {"one visit, after as many others as are kept", Hub::kNoticesKept, false, 1},
      {"one visit after it was told absent, with the others kept", Hub::kNoticesKept - 1, true, 1},
      {"three visits, after half as many others", Hub::kNoticesKept / 2, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Switchboard s(limits_of(64 * 1024, 1 << 20));
    auto sender = s.join(1);
    auto reader = s.join(3);
    const auto interval = s.hub.limits().notice_interval;
    std::vector<Told> told;
    // Peer 9's absences: from when it went (or the start) to when it came.
    std::vector<std::pair<MonoTime, MonoTime>> absent{{MonoTime::min(), MonoTime::max()}};
    auto tick = [&] {
      // The sender keeps sending to a member that is there, as a host to
      // its phone, and to peer 9.
      s.send(1, 3, 1);
      s.send(1, 9, 1);
      Switchboard::drain(*reader);
      read_told(*sender, s.now, told);
      s.now += kTick;
    };
    for (std::uint8_t k = 20; k < 20 + c.others; ++k) s.send(1, k, 1);
    if (c.named_first) s.send(1, 9, 1);
    read_told(*sender, s.now, told);
    s.now += kTick;
    for (int v = 0; v < c.visits; ++v) {
      s.join(9);
      absent.back().second = s.now;
      tick();
      s.hub.leave(hub_key(9), s.numbers[9], s.now);
      absent.push_back({s.now, MonoTime::max()});
      read_told(*sender, s.now, told);
      tick();
    }
    const auto last_left = absent.back().first;
    while (s.now < last_left + 3 * interval) tick();

    EXPECT_EQ(crowded(told, interval), 0u) << told.size() << " notices";
    std::size_t while_there = 0;
    std::vector<Told> since_last;
    for (const auto& t : told) {
      if (t.peer != hub_key(9)) continue;
      while_there +=
          std::none_of(absent.begin(), absent.end(), [&](const auto& a) { return t.at >= a.first && t.at < a.second; });
      if (t.at >= last_left) since_last.push_back(t);
    }
    EXPECT_EQ(while_there, 0u) << "told it was absent while it was there";
    ASSERT_FALSE(since_last.empty()) << "never told it left at the end";
    EXPECT_LE(since_last.front().at, last_left + interval + kTick) << "told it left at the end too late";
    EXPECT_EQ(repeated(since_last, interval), 0u) << "told it left at the end twice within an interval";
  }
}

// Notices that found no slot free, fed on the hub's clock step by step:
// each is told at the member's first datagram, sent or received, once a
// slot comes free for it, in the order they came and behind none that
// came after them; a ninth beyond those waiting is dropped, and an absence
// is not told of a peer that came back meanwhile.
TEST(HubTest, AWaitingNoticeIsToldInItsTurnAtTheMembersNextDatagram) {
  // Member 1 names keys no one holds (k<n>), sends to and hears from
  // member 3, who is there, and sends to member 9, who comes and goes.
  enum class Act { Name, SendTo3, HearFrom3, SendTo9, Come9, Go9 };
  struct Step {
    int ms;
    Act act;
    // Of a `Name`: how many keys, from k0.
    std::uint32_t keys = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // What member 1 was told at each step that told it anything: the
    // step's time, then the peers in the order told.
    std::vector<std::string> told;
  };
  const std::string first_eight = "0ms: k0 k1 k2 k3 k4 k5 k6 k7";
  const Case cases[] = {
      {"told at the next datagram sent to a peer that is there",
       {{0, Act::Name, 9}, {250, Act::SendTo3}, {520, Act::SendTo3}},
       {first_eight, "520ms: k8"}},
      {"told at the next datagram received",
       {{0, Act::Name, 9}, {250, Act::HearFrom3}, {520, Act::HearFrom3}},
       {first_eight, "520ms: k8"}},
      {"seventeen named at once: the ninth to the sixteenth told in turn, the seventeenth dropped",
       {{0, Act::Name, 17}, {500, Act::SendTo3}, {1000, Act::SendTo3}, {1500, Act::SendTo3}},
       {first_eight, "500ms: k8 k9 k10 k11 k12 k13 k14 k15"}},
      {"a peer that came back is not told absent",
       {{0, Act::Name, 8}, {0, Act::SendTo9}, {100, Act::Come9}, {500, Act::SendTo3}, {1000, Act::SendTo3}},
       {first_eight}},
      {"a peer that came and went again is told absent",
       {{0, Act::Name, 8}, {0, Act::SendTo9}, {100, Act::Come9}, {200, Act::Go9}, {500, Act::SendTo3}},
       {first_eight, "500ms: p9"}},
      {"a leave within the interval waits behind a notice already waiting",
       {{0, Act::Come9},
        {0, Act::SendTo9},
        {0, Act::Name, 9},
        {100, Act::Go9},
        {400, Act::SendTo3},
        {500, Act::SendTo3}},
       {first_eight, "500ms: k8 p9"}},
      {"a leave as the slots come free is told behind a notice already waiting",
       {{0, Act::Come9}, {0, Act::SendTo9}, {0, Act::Name, 9}, {500, Act::Go9}, {520, Act::SendTo3}},
       {first_eight, "500ms: k8 p9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = limits_of(64 * 1024, 1 << 20);
    // The steps' times are read against it.
    limits.notice_interval = 500ms;
    Switchboard s(limits);
    auto sender = s.join(1);
    auto there = s.join(3);
    const auto start = s.now;
    const std::vector<std::uint8_t> d(1, 7);
    auto send = [&](std::uint8_t from, const link::RelayKey& to) {
      s.hub.send(hub_key(from), s.numbers[from], to, d, s.now);
    };
    std::vector<std::string> told;
    for (const auto& step : c.steps) {
      s.now = start + std::chrono::milliseconds(step.ms);
      switch (step.act) {
        case Act::Name:
          for (std::uint32_t k = 0; k < step.keys; ++k) send(1, numbered_key(k));
          break;
        case Act::SendTo3:
          send(1, hub_key(3));
          break;
        case Act::HearFrom3:
          send(3, hub_key(1));
          break;
        case Act::SendTo9:
          send(1, hub_key(9));
          break;
        case Act::Come9:
          s.join(9);
          break;
        case Act::Go9:
          s.hub.leave(hub_key(9), s.numbers[9], s.now);
          break;
      }
      Switchboard::drain(*there);
      std::vector<Told> now_told;
      read_told(*sender, s.now, now_told);
      if (now_told.empty()) continue;
      auto line = std::to_string(step.ms) + "ms:";
      for (const auto& t : now_told)
        line += t.peer[0] == 0xee ? " k" + std::to_string(t.peer[1]) : " p" + std::to_string(t.peer[0]);
      told.push_back(line);
    }
    EXPECT_EQ(told, c.told);
  }
}

// A member that leaves tells the senders it heard from most recently, as
// many as it remembers: one that comes after as many others is told, and
// one heard from again is kept before those heard from once, long ago.
TEST(HubTest, AMemberThatLeavesTellsTheSendersItHeardFromMostRecently) {
  auto limits = limits_of(64 * 1024, 64 << 20);
  Hub hub(limits);
  const auto now = MonoTime{} + 1h;
  const auto remembered = static_cast<std::uint32_t>(limits.senders_remembered);
  auto member = hub.outbox(address("10.0.0.1"), [] {});
  auto member_number = hub.join(hub_key(1), member, now);
  std::vector<std::shared_ptr<Outbox>> senders;
  std::vector<std::uint64_t> numbers;
  const std::vector<std::uint8_t> d(1, 7);
  auto send = [&](std::uint32_t n) { hub.send(numbered_key(n), numbers[n], hub_key(1), d, now); };
  // One more sender than the member remembers, the first of them heard
  // from again after all the others but the last.
  for (std::uint32_t n = 0; n <= remembered; ++n) {
    senders.push_back(hub.outbox(address("10.0.1.1"), [] {}));
    numbers.push_back(hub.join(numbered_key(n), senders.back(), now));
  }
  for (std::uint32_t n = 0; n < remembered; ++n) send(n);
  send(0);
  send(remembered);
  hub.leave(hub_key(1), member_number, now);
  std::size_t told = 0;
  std::vector<bool> heard(senders.size());
  for (std::uint32_t n = 0; n <= remembered; ++n)
    for (const auto& m : written_out(*senders[n])) {
      auto f = link::read_relay_frame(m.payload);
      if (f && std::holds_alternative<link::RelayPeerGone>(*f)) {
        heard[n] = true;
        ++told;
      }
    }
  EXPECT_TRUE(heard[remembered]) << "the latest sender was never told the member left";
  EXPECT_TRUE(heard[0]) << "a sender heard from again was forgotten";
  EXPECT_FALSE(heard[1]) << "the sender heard from longest ago is the one forgotten";
  EXPECT_EQ(told, remembered);
}

// A member remembers the senders it heard from last, the latest first: one
// heard again comes first, and past the limit the one heard from longest
// ago makes room, wherever the new key falls among those remembered.
TEST(HubTest, RecentSendersAreTheLatestHeardInTheirOrder) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::uint8_t> heard, remembered;
  };
  const Case cases[] = {
      {"fewer than the limit", 4, {1, 2, 3}, {3, 2, 1}},
      {"the latest heard again", 3, {1, 2, 2}, {2, 1}},
      {"an older one heard again", 3, {1, 2, 3, 1}, {1, 3, 2}},
      {"one past the limit", 3, {1, 2, 3, 4}, {4, 3, 2}},
      {"the oldest heard again, then one more", 3, {1, 2, 3, 1, 4}, {4, 1, 3}},
      {"a new key just before the one forgotten", 3, {5, 6, 7, 4}, {4, 7, 6}},
      {"a new key after every other", 3, {1, 2, 3, 9}, {9, 3, 2}},
      {"five in turn, four times over", 3, {1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5}, {5, 4, 3}},
      {"none remembered", 0, {1, 2}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecentSenders senders;
    for (auto k : c.heard) senders.heard(hub_key(k), c.limit);
    std::vector<std::uint8_t> remembered;
    senders.each([&](const link::RelayKey& k) { remembered.push_back(k[0]); });
    EXPECT_EQ(remembered, c.remembered);
    EXPECT_EQ(senders.size(), c.remembered.size());
    // Moved, it keeps them in their order.
    auto moved = std::move(senders);
    remembered.clear();
    moved.each([&](const link::RelayKey& k) { remembered.push_back(k[0]); });
    EXPECT_EQ(remembered, c.remembered);
  }
}

// With the budget above the floors spent, a queue under its floor takes a
// frame whenever it then holds no more than its floor, one that needs its
// last chunk's spare room and a little more among them.
TEST(HubTest, AQueueUnderItsFloorTakesWhatFitsWithinIt) {
  struct Case {
    const char* name;
    std::size_t floor, datagram;
  };
  const Case cases[] = {
      {"small datagrams", 4096 + 200, 200},
      {"full datagrams", 4096 + 1000, link::kMaxUdpPayload},
      {"full datagrams, a floor of two", 2 * (link::kMaxUdpPayload + kReserved), link::kMaxUdpPayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = limits_of(1 << 20, 2 * c.floor);
    limits.queue_floor_bytes = c.floor;
    // The floors take the whole budget.
    limits.queues = 2;
    auto budget = std::make_shared<QueueBudget>(limits);
    Outbox out(budget, address("10.0.0.2"), [] {});
    const std::vector<std::uint8_t> d(c.datagram, 7);
    auto pushed = Outbox::Push::Queued;
    while (pushed == Outbox::Push::Queued) pushed = out.push_datagram(hub_key(1), d);
    EXPECT_EQ(pushed, Outbox::Push::BudgetSpent);
    EXPECT_LE(out.held(), c.floor);
    std::size_t used = 0;
    for (const auto& m : written_out(out)) used += link::websocket_frame(m.op, m.payload).size();
    EXPECT_GT(used + c.datagram + kReserved, c.floor)
        << "refused with " << c.floor - used << " bytes of its floor left";
  }
}

// Every queue full to the budget, the last words of each still go out, last,
// held beside the budget and within their bound.
TEST(HubTest, LastWordsAreHeldBesideTheBudget) {
  constexpr std::size_t kFloor = 4096, kQueues = 2;
  auto limits = limits_of(1 << 20, kQueues * kFloor);
  limits.queue_floor_bytes = kFloor;
  limits.queues = kQueues;
  auto budget = std::make_shared<QueueBudget>(limits);
  std::vector<std::unique_ptr<Outbox>> queues;
  const std::vector<std::uint8_t> notice{0x82, 0};
  for (std::size_t i = 0; i < kQueues; ++i) {
    queues.push_back(std::make_unique<Outbox>(budget, address("10.0.0.2"), [] {}));
    while (queues.back()->push_notice(notice)) {
    }
  }
  ASSERT_EQ(budget->queued(), limits.total_queue_bytes) << "the budget is spent";
  auto replaced = link::websocket_frame(link::WsOpcode::Binary, link::write_relay_frame(link::RelayReplaced{}));
  auto close = link::websocket_close_frame(link::kWsCloseNormal, std::string(123, 'x'));
  for (auto& q : queues) {
    q->push_final(replaced);
    q->push_final(close);
    // More than a connection's last words could ever be is not held.
    q->push_final(close);
  }
  EXPECT_LE(budget->queued(), limits.total_queue_bytes);
  EXPECT_LE(budget->held(), limits.total_queue_bytes + kQueues * QueueBudget::kLastWordsMax);
  for (auto& q : queues) {
    auto messages = written_out(*q);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.back().op, link::WsOpcode::Close);
    auto f = link::read_relay_frame(messages[messages.size() - 2].payload);
    EXPECT_TRUE(f && std::holds_alternative<link::RelayReplaced>(*f)) << "told it was replaced, before the close";
  }
  EXPECT_EQ(budget->held(), 0u);
}

// Floors are set aside for the queues the relay allows: a queue past them
// has none, and a floored queue that goes leaves its floor to the next.
TEST(HubTest, AFloorIsAQueuesWithinTheCountAndComesBackWhenItGoes) {
  constexpr std::size_t kFloor = 4096, kQueues = 3;
  struct Case {
    const char* name;
    // Queues that came before, and of them those that went.
    std::size_t came, went;
    bool floored;
  };
  const Case cases[] = {
      {"within the count", kQueues - 1, 0, true},
      {"past the count", kQueues, 0, false},
      {"after a floored queue went", kQueues, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = limits_of(1 << 20, kQueues * kFloor);
    limits.queue_floor_bytes = kFloor;
    limits.queues = kQueues;
    auto budget = std::make_shared<QueueBudget>(limits);
    std::vector<std::unique_ptr<Outbox>> before;
    for (std::size_t i = 0; i < c.came; ++i)
      before.push_back(std::make_unique<Outbox>(budget, address("10.0.0.3"), [] {}));
    before.erase(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(c.went));
    Outbox out(budget, address("10.0.0.2"), [] {});
    const std::vector<std::uint8_t> d(200, 7);
    while (out.push_datagram(hub_key(1), d) == Outbox::Push::Queued) {
    }
    if (c.floored) {
      EXPECT_GT(out.held(), kFloor - (d.size() + kReserved));
      EXPECT_LE(out.held(), kFloor);
    } else {
      EXPECT_EQ(out.held(), 0u);
    }
  }
}

// Above the floors a queue takes only as much as leaves it holding no more
// than what its group has left: a lone queue ends with half of the group's
// room at most, whichever group is shortest.
TEST(HubTest, ALoneQueueTakesHalfOfWhatItsGroupHasLeft) {
  constexpr std::size_t kGroup = 100 * 1024, kMore = 4 << 20;
  struct Case {
    const char* name;
    std::size_t total, source, site;
  };
  const Case cases[] = {
      {"the budget", kGroup, kGroup, kGroup},
      {"an address's share", kMore, kGroup, kMore},
      {"a site's share", kMore, kMore, kGroup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = limits_of(kMore, c.total);
    limits.source_queue_bytes = c.source;
    limits.site_queue_bytes = c.site;
    auto budget = std::make_shared<QueueBudget>(limits);
    Outbox out(budget, address("10.0.0.2"), [] {});
    const std::vector<std::uint8_t> d(link::kMaxUdpPayload, 7);
    while (out.push_datagram(hub_key(1), d) == Outbox::Push::Queued) {
    }
    EXPECT_LE(out.held(), kGroup / 2);
    EXPECT_GE(out.held(), kGroup / 2 - 2 * kFrame);
  }
}

}  // namespace
}  // namespace hoplark::relay
