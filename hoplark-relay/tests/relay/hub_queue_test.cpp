// The hub's queues on a controlled clock: one budget bounds every queue
// together and cuts the fullest first, late joiners included, one address
// or site holds no more than its share of it, every queue within the floor
// count keeps a floor nobody else can take however busy its writer is, a
// ping flood waits as one pong, last words are held beside the budget, and
// a drained or closed queue gives its room back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "hub_fixture.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;
using namespace hub_fixture;

// An address of its own /64 in one IPv6 /48.
std::string fmt_v6(std::size_t n) {
  return "2001:db8:7:" + std::to_string(n) + "::1";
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
