// The relay's switchboard: which proven key is connected where, and the
// forwarding of datagrams between them with the limits that keep one client
// from harming another's traffic (datagram size, the receiver's queue and
// the room all queues share, the sender's rate). It does no I/O and runs on
// the relay's one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "link/address/reach.h"
#include "link/relay/relay_frames.h"

namespace hoplark::relay {

using link::RelayKey;
using Clock = std::chrono::steady_clock;

struct RelayLimits {
  std::size_t max_datagram = link::kMaxUdpPayload;
  // Bytes one client's connection may hold for it, queued or being written:
  // about 800 datagrams, a few milliseconds of a fast client's traffic.
  std::size_t queue_bytes = 1 << 20;
  // Bytes all connections may hold together. As the relay runs short of it,
  // a queue takes more only while it holds less than what is left, so the
  // fullest queues are cut first and none grows once it is spent.
  std::size_t total_queue_bytes = std::size_t{256} << 20;
  // What one client may send, on average and in one burst.
  std::uint64_t rate_bytes_per_second = 32 * 1024 * 1024;
  std::uint64_t burst_bytes = 2 * 1024 * 1024;
  // A sender hears of a limit on one peer at most this often.
  std::chrono::milliseconds notice_interval{500};
  // How many senders a client remembers to tell when it leaves.
  std::size_t senders_remembered = 256;
};

// The room every outbox of one relay holds, against the relay's limit.
class QueueBudget {
 public:
  explicit QueueBudget(std::size_t limit) : limit_(limit) {}
  std::size_t held() const { return held_; }
  std::size_t limit() const { return limit_; }
  // Whether a queue that holds `queue` bytes may take more.
  bool admits(std::size_t queue) const { return held_ < limit_ && queue < limit_ - held_; }

 private:
  friend class Outbox;
  std::size_t limit_;
  std::size_t held_ = 0;
};

// One connected client's way out: frames queue here, already framed for the
// wire, in chunks that its connection's writer takes one at a time. Room is
// counted as it is reserved, against the queue's limit and the relay's
// budget, and given back as chunks are written: a drained queue holds none.
class Outbox {
 public:
  Outbox(std::shared_ptr<QueueBudget> budget, std::function<void()> wake);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  enum class Push { Queued, QueueFull, BudgetSpent };
  // A datagram from `from`, dropped when the queue holds `limit` bytes or
  // the relay's budget turns it away.
  Push push_datagram(const link::RelayKey& from, std::span<const std::uint8_t> datagram, std::size_t limit,
                     Clock::time_point now);
  // Control notices are not held to the budget and pass the limit by a
  // small margin, so a full queue can still be told it was replaced.
  void push_notice(std::span<const std::uint8_t> frame, std::size_t limit, Clock::time_point now);
  bool empty() const { return chunks_.empty(); }
  // The room held: queued chunks, the one being written and a spare.
  std::size_t held() const { return held_; }
  // When the oldest bytes still waiting to be written were queued.
  std::optional<Clock::time_point> oldest() const;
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
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    Clock::time_point since;
  };
  // The chunk that `n` more bytes go to, with room for them.
  std::vector<std::uint8_t>& room_for(std::size_t n, Clock::time_point now);
  void count(std::size_t before, std::size_t after);
  void woke(bool was_empty);

  std::shared_ptr<QueueBudget> budget_;
  std::function<void()> wake_;
  std::vector<Chunk> chunks_;
  std::vector<std::uint8_t> spare_;
  std::size_t writing_ = 0;
  std::optional<Clock::time_point> writing_since_;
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
  explicit Hub(RelayLimits limits)
      : limits_(limits), budget_(std::make_shared<QueueBudget>(limits.total_queue_bytes)) {}

  // An outbox counted against this relay's budget; `wake` is called when
  // frames come to it empty.
  std::shared_ptr<Outbox> outbox(std::function<void()> wake) const {
    return std::make_shared<Outbox>(budget_, std::move(wake));
  }

  // Registers a proven key; a connection already there for the key is told
  // it was replaced. The number identifies this registration.
  std::uint64_t join(const link::RelayKey& key, std::shared_ptr<Outbox> out, Clock::time_point now);
  // Ends a registration (a later one for the same key is left alone); those
  // that sent to the key hear that it is gone.
  void leave(const link::RelayKey& key, std::uint64_t number, Clock::time_point now);
  // A datagram from a joined key to a peer. Oversize datagrams, a sender
  // past its rate and a receiver whose queue is full drop it and tell the
  // sender (at most once per notice interval and peer), as does a receiver
  // whose queue the relay's budget turns away; an absent peer is reported
  // gone.
  void send(const link::RelayKey& from, std::uint64_t number, const link::RelayKey& to,
            std::span<const std::uint8_t> datagram, Clock::time_point now);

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
    Clock::time_point refilled;
    std::map<std::pair<link::RelayLimit, link::RelayKey>, Clock::time_point> noticed;
  };
  void notify(Member& m, link::RelayLimit reason, const link::RelayKey& peer, Clock::time_point now);

  RelayLimits limits_;
  std::shared_ptr<QueueBudget> budget_;
  std::map<link::RelayKey, Member> members_;
  std::uint64_t next_number_ = 1;
  HubCounters counters_;
};

}  // namespace hoplark::relay
