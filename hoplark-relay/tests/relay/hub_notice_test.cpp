// What the hub tells a sender of its peers, on a controlled clock: a sender
// whose notice was dropped is told again, what the hub keeps for a sender
// and what it tells it are bounded whatever keys it names, a notice that
// finds no slot free is told in its turn at the member's next datagram,
// sent or received, and a member that leaves tells the senders it heard
// from last.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hub_fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own count of the heap (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;
using namespace hub_fixture;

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

}  // namespace
}  // namespace hoplark::relay
