// The relay's switchboard: which proven key is connected where, and the
// forwarding of datagrams between them with the limits that keep one client
// from harming another's traffic (datagram size, the receiver's queue and
// the share of the relay's room its address and its site may hold, the
// sender's rate). It does no I/O and runs on the relay's one thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/clock.h"
#include "link/address/reach.h"
#include "link/relay/relay_frames.h"

namespace hoplark::relay {

using link::RelayKey;

struct RelayLimits {
  std::size_t max_datagram = link::kMaxUdpPayload;
  // Bytes one client's queue may hold for it waiting to be written: about
  // 800 datagrams, a second of a phone's fastest picture stream.
  std::size_t queue_bytes = 1 << 20;
  // Bytes each queue may hold whatever every other queue holds: a client
  // that reads as fast as its peers send (a few datagrams wait between two
  // turns of its writer) never needs more, so nothing queued elsewhere costs
  // it a datagram, however busy its writer is.
  std::size_t queue_floor_bytes = 16 * 1024;
  // The queues whose floors are set aside from the budget before any of
  // them comes: the relay's connection limit (the server sets it so). A
  // queue that joins after the budget is spent still has its floor, and the
  // budget still holds. At the defaults the floors take 156.25 MiB of it.
  std::size_t queues = 10'000;
  // Bytes all queues may hold together, floors included. Above the floors,
  // as the relay runs short of it, a queue takes more only while it then
  // holds no more than what is left, so the fullest queues are cut first and
  // none grows once it is spent.
  std::size_t total_queue_bytes = std::size_t{256} << 20;
  // What the queues of one source address (an IPv4 address, an IPv6 /64)
  // and of one site (an IPv4 /24, an IPv6 /48) may hold together above
  // their floors, cut fullest first as the budget is: one holder, however
  // many places it opens and however slowly it reads, holds no more than
  // this, and it takes seven addresses in four sites to spend what the
  // budget holds above the floors (99.75 MiB at the defaults).
  std::size_t source_queue_bytes = std::size_t{16} << 20;
  std::size_t site_queue_bytes = std::size_t{32} << 20;
  // What one client may send, on average and in one burst.
  std::uint64_t rate_bytes_per_second = 32 * 1024 * 1024;
  std::uint64_t burst_bytes = 2 * 1024 * 1024;
  // A sender is told no more than `Hub::kNoticesKept` notices in any span
  // this long, and of one peer and cause at most once in it (see `Hub`).
  std::chrono::milliseconds notice_interval{500};
  // How many senders a client remembers to tell when it leaves: those it
  // heard from most recently.
  std::size_t senders_remembered = 256;
};

// The room every outbox of one relay holds, against the relay's budget, its
// floors and the shares of sources and sites.
//
// What is counted is what waits to be written: the room reserved for
// frames, which is reserved only as far as it is admitted. Up to its floor
// a queue takes frames whatever the others hold; each byte above it is
// admitted against the budget left above every allowed queue's floor and
// the shares of its address and site. So what waits, in all queues
// together, never passes `total_queue_bytes`, late joiners included.
// Besides it, each connection holds the chunk its writer is writing (at
// most `kWriteChunkMax`) and its last words (a replaced notice and a close
// frame, held apart from the budget, at most `kLastWordsMax`): the relay's
// queues hold at most total_queue_bytes + queues * (kWriteChunkMax +
// kLastWordsMax), 256 MiB + 10,000 * 32.25 KiB = 571 MiB at the defaults.
// (Each connection's TLS stream holds the records of its chunk beside it.)
class QueueBudget {
 public:
  static constexpr std::size_t kWriteChunkMax = 32 * 1024;
  static constexpr std::size_t kLastWordsMax = 256;

  explicit QueueBudget(const RelayLimits& limits);
  // All the room the queues hold: what waits, what is being written and
  // the last words.
  std::size_t held() const { return queued_ + writing_ + last_words_; }
  // What waits to be written, floors included: within the budget.
  std::size_t queued() const { return queued_; }
  // What the queues of `from`'s source address, and of its site, hold above
  // their floors.
  std::size_t held_by_source(const asio::ip::address& from) const;
  std::size_t held_by_site(const asio::ip::address& from) const;

 private:
  friend class Outbox;
  // The room above the floors that a group of queues holds, and its limit.
  struct Share {
    std::size_t limit = 0;
    std::size_t held = 0;
    std::size_t queues = 0;
    // How much more a queue of the group that holds `excess` above its
    // floor may take: as much as leaves it holding no more than what is
    // then left. The fullest are cut first, and together the group never
    // holds more than its limit.
    std::size_t room(std::size_t excess) const {
      if (held >= limit) return 0;
      auto left = limit - held;
      return left > excess ? (left - excess) / 2 : 0;
    }
  };
  Share* join(std::map<std::string, Share>& shares, const std::string& key, std::size_t limit);
  static void leave(std::map<std::string, Share>& shares, const std::string& key);

  std::size_t queue_limit_;
  std::size_t floor_;
  std::size_t source_limit_;
  std::size_t site_limit_;
  std::size_t floors_left_;
  // The budget above the floors of every allowed queue.
  Share above_floors_;
  std::size_t queued_ = 0;
  std::size_t writing_ = 0;
  std::size_t last_words_ = 0;
  std::map<std::string, Share> sources_;
  std::map<std::string, Share> sites_;
};

// One connected client's way out: frames queue here, already framed for the
// wire, in chunks that its connection's writer takes one at a time. Room is
// counted as it is reserved, only as far as the queue's limit, its floor,
// the relay's budget and the shares of the client's address and site admit
// it, and given back as the writer takes it: a chunk being written is no
// longer waiting, and a drained queue holds none.
class Outbox {
 public:
  Outbox(std::shared_ptr<QueueBudget> budget, const asio::ip::address& from, std::function<void()> wake);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  enum class Push { Queued, QueueFull, BudgetSpent };
  // A datagram from `from`, dropped when the queue is at its limit or the
  // budget or a share turns it away.
  Push push_datagram(const link::RelayKey& from, std::span<const std::uint8_t> datagram);
  // A notice (a welcome, a limit or a peer gone, a ping), held to the same
  // limits as a datagram; false when it was dropped.
  bool push_notice(std::span<const std::uint8_t> frame);
  // The last words to a client: that another connection of its key took
  // over, and the close frame. They go out after everything queued, and are
  // held apart from the queue's limits and the budget, so that a full queue
  // can still be told; a connection hears each at most once, and what would
  // pass `kLastWordsMax` is not held.
  void push_final(std::span<const std::uint8_t> frame);
  // The pong to a ping with this payload. A client that pings again before
  // its pong went out gets one pong, for its latest ping.
  void push_pong(std::span<const std::uint8_t> payload);
  bool empty() const { return chunks_.empty() && pong_.empty() && last_words_.empty(); }
  // The room reserved for what waits: queued chunks and the waiting pong.
  std::size_t held() const { return queued_; }
  // The room of the chunk being written.
  std::size_t writing() const { return writing_; }
  // The next chunk of frames, empty when none wait. It is counted as being
  // written until it is given back to `written`.
  std::vector<std::uint8_t> take();
  void written(std::vector<std::uint8_t> chunk);
  // The connection has ended: what waits is dropped and nothing more taken.
  void close();
  // Set once another connection of the same key took over: the connection
  // writes what is queued and ends.
  bool replaced = false;

 private:
  // How many more bytes the queue may reserve now.
  std::size_t room() const;
  // Room for `n` more bytes at the end of the queue, reserved within what
  // is admitted; none when it is not admitted.
  std::vector<std::uint8_t>* room_for(std::size_t n);
  Push refusal(std::size_t n) const;
  void count(std::size_t before, std::size_t after);
  void woke(bool was_empty);

  std::shared_ptr<QueueBudget> budget_;
  std::string source_, site_;
  QueueBudget::Share* source_share_;
  QueueBudget::Share* site_share_;
  std::function<void()> wake_;
  // This queue's floor: none once every allowed queue's is taken.
  std::size_t floor_ = 0;
  bool floored_ = false;
  std::vector<std::vector<std::uint8_t>> chunks_;
  std::vector<std::uint8_t> pong_;
  std::vector<std::uint8_t> last_words_;
  std::size_t writing_ = 0;
  std::size_t last_taken_ = 0;
  std::size_t queued_ = 0;
  bool closed_ = false;
};

// The keys a member heard from, as many as it may remember, those heard from
// most recently. Each key's tree node is also a link of a list by recency,
// so that hearing a key, and forgetting the one heard from longest ago in
// its place, costs a look-up in the tree however many are remembered, and a
// key costs its node alone (96 bytes with the heap's own count).
class RecentSenders {
 public:
  RecentSenders() = default;
  RecentSenders(const RecentSenders&) = delete;
  RecentSenders& operator=(const RecentSenders&) = delete;
  // The nodes move with the tree, and their links with them.
  RecentSenders(RecentSenders&& other) noexcept;
  RecentSenders& operator=(RecentSenders&&) = delete;

  // `key` is the latest heard; when `limit` are remembered, the one heard
  // from longest ago is forgotten for it.
  void heard(const link::RelayKey& key, std::size_t limit);
  std::size_t size() const { return keys_.size(); }
  // Calls `f` with each key, the latest heard first.
  template <class F>
  void each(F&& f) const {
    for (const Node* n = newest_; n; n = n->second.older) f(n->first);
  }

 private:
  struct Links;
  using Node = std::pair<const link::RelayKey, Links>;
  struct Links {
    Node* newer = nullptr;
    Node* older = nullptr;
  };
  void unlink(Node& n);
  void make_newest(Node& n);

  std::map<link::RelayKey, Links> keys_;
  Node* newest_ = nullptr;
  Node* oldest_ = nullptr;
};

struct HubCounters {
  std::uint64_t forwarded = 0;
  std::uint64_t dropped_size = 0;
  std::uint64_t dropped_rate = 0;
  std::uint64_t dropped_queue = 0;
  std::uint64_t dropped_budget = 0;
  std::uint64_t dropped_absent = 0;
};

// What the hub keeps for a member is bounded whatever keys it names: its
// entry, with the latest `kNoticesKept` notices it was told and as many
// waiting their turn, in at most `kMemberBytes`; the senders it remembers,
// at most `senders_remembered` keys, those heard from most recently (96
// bytes each: 24 KiB at the defaults); and its outbox, within the queue
// bounds above.
//
// What it is told is bounded too. A notice (a limit its datagrams to a peer
// met, or that the peer is absent, whether it was named absent or left) is
// told only in a kept slot whose last notice is a notice interval old, so:
// - no more than `kNoticesKept` notices go out to it in any interval, the
//   notices that a peer left among them;
// - of one peer and one cause, at most one in an interval, but for a peer
//   that was there for its datagrams after it was told absent, whether its
//   queue then took them or refused them: that it is absent again is news,
//   told as any other notice.
// A notice that finds no slot free waits its turn, oldest first, while
// fewer than `kNoticesKept` wait (one already waiting, or told within the
// interval, is not taken again), and the peers kept wait behind it. Every
// slot comes free at most an interval after its notice, so a waiting
// notice's turn comes within an interval of when it came. It is told at the
// first datagram the member sends or is sent from then on, or when a peer
// that remembers it as a sender leaves, if that comes first (an absence
// only if the peer is still absent then). Nothing tells it by the clock
// alone: a member with traffic is told within an interval of when the
// notice came, plus the wait for its next datagram, and one that neither
// sends nor is sent anything waits for its next datagram, or such a leave,
// however long after its turn. A notice that finds `kNoticesKept` waiting
// is dropped, and told only if it comes again when there is room: a sender
// that names no more than twice `kNoticesKept` peers and causes at once (a
// peer told absent that came and went again within the interval counting
// twice) hears of each in turn, within an interval of naming it if its
// traffic goes on; one that names more may never hear of some.
class Hub {
 public:
  static constexpr std::size_t kNoticesKept = 8;
  static constexpr std::size_t kMemberBytes = 1024;
  explicit Hub(RelayLimits limits) : limits_(limits), budget_(std::make_shared<QueueBudget>(limits)) {}

  // An outbox for a client connected from `from`, counted against this
  // relay's budget and the shares of `from`'s address and site; `wake` is
  // called when frames come to it empty.
  std::shared_ptr<Outbox> outbox(const asio::ip::address& from, std::function<void()> wake) const {
    return std::make_shared<Outbox>(budget_, from, std::move(wake));
  }

  // Registers a proven key; a connection already there for the key is told
  // it was replaced. The number identifies this registration.
  std::uint64_t join(const link::RelayKey& key, std::shared_ptr<Outbox> out, MonoTime now);
  // Ends a registration (a later one for the same key is left alone); those
  // that sent to the key that it remembers hear that it is gone, as they
  // hear of any absent peer.
  void leave(const link::RelayKey& key, std::uint64_t number, MonoTime now);
  // A datagram from a joined key to a peer. Oversize datagrams, a sender
  // past its rate and a receiver whose queue is full drop it and tell the
  // sender, as does a receiver whose queue the relay's budget or a share
  // turns away; an absent peer is reported gone. Each is told as the notice
  // rules above allow.
  void send(const link::RelayKey& from, std::uint64_t number, const link::RelayKey& to,
            std::span<const std::uint8_t> datagram, MonoTime now);

  std::size_t members() const { return members_.size(); }
  const HubCounters& counters() const { return counters_; }
  const RelayLimits& limits() const { return limits_; }
  const QueueBudget& budget() const { return *budget_; }

 private:
  // What a member was told of one peer, and when: a limit its datagrams met
  // (a link::RelayLimit), that it is absent, a notice that no longer holds
  // (the peer was there for its datagrams since), or nothing (an unused
  // slot).
  static constexpr std::uint8_t kUnused = 0;
  static constexpr std::uint8_t kWithdrawn = 0xfe;
  static constexpr std::uint8_t kAbsent = 0xff;
  struct Notice {
    MonoTime at{};
    link::RelayKey peer{};
    std::uint8_t what = kUnused;
  };
  struct Waiting {
    link::RelayKey peer{};
    std::uint8_t what = kUnused;
  };
  struct Member {
    std::uint64_t number = 0;
    std::shared_ptr<Outbox> out;
    // The senders it remembers, to tell them when it leaves.
    RecentSenders senders;
    double tokens = 0;
    MonoTime refilled;
    // The latest notices: every notice of the last interval is among them.
    std::array<Notice, kNoticesKept> noticed{};
    // Notices that found no slot free, oldest first.
    std::array<Waiting, kNoticesKept> waiting{};
    std::size_t waiting_count = 0;
  };
  // Tells `m` of `what` about `peer` in a slot free for it, or keeps it
  // waiting its turn.
  void notify(Member& m, std::uint8_t what, const link::RelayKey& peer, MonoTime now);
  // Tells `m` the notices waiting their turn, as slots come free.
  void tell_waiting(Member& m, MonoTime now);
  // The slot a new notice of `what` about `peer` takes: its own, or the
  // oldest.
  Notice& slot_for(Member& m, std::uint8_t what, const link::RelayKey& peer, bool& own) const;
  bool due(const Notice& n, MonoTime now) const { return n.what == kUnused || now - n.at >= limits_.notice_interval; }
  void tell(Member& m, Notice& slot, std::uint8_t what, const link::RelayKey& peer, MonoTime now);

  RelayLimits limits_;
  std::shared_ptr<QueueBudget> budget_;
  std::map<link::RelayKey, Member> members_;
  std::uint64_t next_number_ = 1;
  HubCounters counters_;
};

}  // namespace hoplark::relay
