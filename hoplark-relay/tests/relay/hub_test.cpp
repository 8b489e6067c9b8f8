// The hub's queues on a controlled clock: one budget bounds every queue
// together and cuts the fullest first, a drained or closed queue gives its
// room back, and a queue knows how long its oldest bytes have waited.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "link/address/reach.h"
#include "relay/hub.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;

link::RelayKey hub_key(std::uint8_t n) {
  link::RelayKey k{};
  k.fill(n);
  return k;
}

// Members whose queues nobody writes until the test takes from them.
struct Switchboard {
  explicit Switchboard(RelayLimits limits) : hub(limits) {}
  std::shared_ptr<Outbox> join(std::uint8_t n) {
    auto out = hub.outbox([] {});
    numbers[n] = hub.join(hub_key(n), out, now);
    return out;
  }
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
  Clock::time_point now = Clock::time_point{} + 1h;
  std::size_t peak = 0;
};

RelayLimits limits_of(std::size_t queue, std::size_t total) {
  RelayLimits l;
  l.queue_bytes = queue;
  l.total_queue_bytes = total;
  l.rate_bytes_per_second = 1ull << 40;
  l.burst_bytes = 1ull << 40;
  return l;
}

TEST(HubTest, OneBudgetBoundsEveryQueueTogetherAndCutsTheFullestFirst) {
  constexpr std::size_t kQueue = 256 * 1024, kTotal = 512 * 1024;
  // A queue may overshoot by the chunk its last datagram started.
  constexpr std::size_t kChunk = 32 * 1024;
  Switchboard s(limits_of(kQueue, kTotal));
  auto sender = s.join(1);
  auto stuck = s.join(2), slow = s.join(3), fast = s.join(4);

  // The first stuck queue fills to its own limit, well inside the budget.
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

TEST(HubTest, AQueueKnowsWhenItsOldestBytesCameAndGivesItsRoomBackOnceDrained) {
  Switchboard s(limits_of(1 << 20, 64 << 20));
  auto sender = s.join(1);
  auto out = s.join(2);
  auto t0 = s.now;
  EXPECT_FALSE(out->oldest());
  // A burst of many chunks, less than a chunk a second.
  for (int i = 0; i < 30; ++i) {
    s.send(1, 2, 20);
    s.now += 1s;
  }
  EXPECT_EQ(out->oldest(), t0);
  auto held = out->held();
  EXPECT_GE(held, 600 * link::kMaxUdpPayload);

  // The chunk being written is still the oldest, and still counted.
  auto first = out->take();
  EXPECT_EQ(out->oldest(), t0);
  EXPECT_EQ(out->held(), held);
  out->written(std::move(first));
  EXPECT_EQ(out->oldest(), t0 + 1s);
  EXPECT_LE(out->held(), held);

  Switchboard::drain(*out);
  EXPECT_FALSE(out->oldest());
  EXPECT_EQ(out->held(), 0u);
  // A datagram after the burst starts a queue of its own, at most a chunk.
  s.send(1, 2, 1);
  EXPECT_EQ(out->oldest(), s.now);
  EXPECT_LE(out->held(), 32 * 1024u);
  Switchboard::drain(*out);
  Switchboard::drain(*sender);
  EXPECT_EQ(s.hub.budget().held(), 0u);
}

}  // namespace
}  // namespace hoplark::relay
