// The relay's switchboard: which proven key is connected where, and the
// forwarding of datagrams between them with the limits that keep one client
// from harming another's traffic (datagram size, the receiver's queue and
// the share of the relay's room its address and its site may hold, the
// sender's rate). It does no I/O and runs on the relay's one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/clock.h"
#include "link/address/reach.h"
#include "link/relay/relay_frames.h"

namespace hoplark::relay {

using link::RelayKey;

struct RelayLimits {
  std::size_t max_datagram = link::kMaxUdpPayload;
  // Bytes one client's connection may hold for it, queued or being written:
  // about 800 datagrams, a second of a phone's fastest picture stream.
  std::size_t queue_bytes = 1 << 20;
  // Bytes each queue may hold whatever every other queue holds: a client
  // that reads as fast as its peers send (a few datagrams wait between two
  // turns of its writer) never needs more, so nothing queued elsewhere costs
  // it a datagram. The floors of all connected queues are set aside from
  // the budget: at the connection limit they take 156 MiB of it.
  std::size_t queue_floor_bytes = 16 * 1024;
  // Bytes all queues may hold together, floors included. Above the floors,
  // as the relay runs short of it, a queue takes more only while it holds
  // less than what is left, so the fullest queues are cut first and none
  // grows once it is spent.
  std::size_t total_queue_bytes = std::size_t{256} << 20;
  // What the queues of one source address (an IPv4 address, an IPv6 /64)
  // and of one site (an IPv4 /24, an IPv6 /48) may hold together above
  // their floors, cut fullest first as the budget is: one holder, however
  // many places it opens and however slowly it reads, holds no more than
  // this, and it takes sixteen addresses in eight sites to spend the
  // budget.
  std::size_t source_queue_bytes = std::size_t{16} << 20;
  std::size_t site_queue_bytes = std::size_t{32} << 20;
  // What one client may send, on average and in one burst.
  std::uint64_t rate_bytes_per_second = 32 * 1024 * 1024;
  std::uint64_t burst_bytes = 2 * 1024 * 1024;
  // A sender hears of a limit on one peer at most this often.
  std::chrono::milliseconds notice_interval{500};
  // How many senders a client remembers to tell when it leaves.
  std::size_t senders_remembered = 256;
};

// The room every outbox of one relay holds, against the relay's budget, its
// floors and the shares of sources and sites.
class QueueBudget {
 public:
  explicit QueueBudget(const RelayLimits& limits);
  // All the room the queues hold, floors included.
  std::size_t held() const { return held_; }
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
    // Whether a queue of the group that holds `excess` above its floor may
    // take more: only while it holds less than what is left.
    bool admits(std::size_t excess) const { return held < limit && excess < limit - held; }
  };
  Share* join(std::map<std::string, Share>& shares, const std::string& key, std::size_t limit);
  static void leave(std::map<std::string, Share>& shares, const std::string& key);
  // What is left of the budget above every queue's floor.
  bool admits(std::size_t excess) const;

  std::size_t queue_limit_;
  std::size_t floor_;
  std::size_t total_;
  std::size_t source_limit_;
  std::size_t site_limit_;
  std::size_t held_ = 0;
  std::size_t excess_ = 0;
  std::size_t queues_ = 0;
  std::map<std::string, Share> sources_;
  std::map<std::string, Share> sites_;
};

// One connected client's way out: frames queue here, already framed for the
// wire, in chunks that its connection's writer takes one at a time. Room is
// counted as it is reserved, against the queue's limit, its floor, the
// relay's budget and the shares of the client's address and site, and given
// back as chunks are written: a drained queue holds none.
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
  // over, and the close frame. They are held to no limit, so that a full
  // queue can still be told; a connection hears each at most once, which
  // bounds them.
  void push_final(std::span<const std::uint8_t> frame);
  // The pong to a ping with this payload. A client that pings again before
  // its pong went out gets one pong, for its latest ping.
  void push_pong(std::span<const std::uint8_t> payload);
  bool empty() const { return chunks_.empty() && pong_.empty(); }
  // The room held: queued chunks, the waiting pong, the one being written
  // and a spare.
  std::size_t held() const { return held_; }
  // The next chunk of frames, empty when none wait. It stays counted until
  // it is given back to `written`.
  std::vector<std::uint8_t> take();
  void written(std::vector<std::uint8_t> chunk);
  // The connection has ended: what waits is dropped and nothing more taken.
  void close();
  // Set once another connection of the same key took over: the connection
  // writes what is queued and ends.
  bool replaced = false;

 private:
  // Whether the queue may take more: Queued, or why not.
  Push admits() const;
  // The chunk that `n` more bytes go to, with room for them.
  std::vector<std::uint8_t>& room_for(std::size_t n);
  void count(std::size_t before, std::size_t after);
  void woke(bool was_empty);

  std::shared_ptr<QueueBudget> budget_;
  std::string source_, site_;
  QueueBudget::Share* source_share_;
  QueueBudget::Share* site_share_;
  std::function<void()> wake_;
  std::vector<std::vector<std::uint8_t>> chunks_;
  std::vector<std::uint8_t> pong_;
  std::vector<std::uint8_t> spare_;
  std::size_t writing_ = 0;
  std::size_t last_taken_ = 0;
  std::size_t held_ = 0;
  bool closed_ = false;
};

struct HubCounters {
  std::uint64_t forwarded = 0;
  std::uint64_t dropped_size = 0;
  std::uint64_t dropped_rate = 0;
  std::uint64_t dropped_queue = 0;
  std::uint64_t dropped_budget = 0;
  std::uint64_t dropped_absent = 0;
};

class Hub {
 public:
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
  // that sent to the key hear that it is gone.
  void leave(const link::RelayKey& key, std::uint64_t number);
  // A datagram from a joined key to a peer. Oversize datagrams, a sender
  // past its rate and a receiver whose queue is full drop it and tell the
  // sender (at most once per notice interval and peer), as does a receiver
  // whose queue the relay's budget or a share turns away; an absent peer is
  // reported gone.
  void send(const link::RelayKey& from, std::uint64_t number, const link::RelayKey& to,
            std::span<const std::uint8_t> datagram, MonoTime now);

  std::size_t members() const { return members_.size(); }
  const HubCounters& counters() const { return counters_; }
  const RelayLimits& limits() const { return limits_; }
  const QueueBudget& budget() const { return *budget_; }

 private:
  struct Member {
    std::uint64_t number = 0;
    std::shared_ptr<Outbox> out;
    std::set<link::RelayKey> senders;
    double tokens = 0;
    MonoTime refilled;
    std::map<std::pair<link::RelayLimit, link::RelayKey>, MonoTime> noticed;
  };
  void notify(Member& m, link::RelayLimit reason, const link::RelayKey& peer, MonoTime now);

  RelayLimits limits_;
  std::shared_ptr<QueueBudget> budget_;
  std::map<link::RelayKey, Member> members_;
  std::uint64_t next_number_ = 1;
  HubCounters counters_;
};

}  // namespace hoplark::relay
