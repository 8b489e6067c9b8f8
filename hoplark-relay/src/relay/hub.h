// The relay's switchboard: which proven key is connected where, and the
// forwarding of datagrams between them with the limits that keep one client
// from harming another's traffic (datagram size, the receiver's queue, the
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
#include <vector>

#include "link/relay/relay_frames.h"

namespace hoplark::relay {

using link::RelayKey;
using Clock = std::chrono::steady_clock;

struct RelayLimits {
  std::size_t max_datagram = link::kRelayDatagramMax;
  // Bytes waiting for one client's connection to take them: about 800
  // datagrams, a few milliseconds of a fast client's traffic.
  std::size_t queue_bytes = 1 << 20;
  // What one client may send, on average and in one burst.
  std::uint64_t rate_bytes_per_second = 32 * 1024 * 1024;
  std::uint64_t burst_bytes = 2 * 1024 * 1024;
  // A sender hears of a limit on one peer at most this often.
  std::chrono::milliseconds notice_interval{500};
  // How many senders a client remembers to tell when it leaves.
  std::size_t senders_remembered = 256;
};

// One connected client's way out: frames queue here, already framed for the
// wire, until its connection takes them all and writes them at once.
class Outbox {
 public:
  explicit Outbox(std::function<void()> wake) : wake_(std::move(wake)) {}
  // A datagram from `from`; false when `limit` bytes already wait (it is
  // dropped).
  bool push_datagram(const link::RelayKey& from, std::span<const std::uint8_t> datagram, std::size_t limit);
  // Control notices pass the limit by a small margin, so a full queue can
  // still be told it was replaced.
  void push_notice(std::span<const std::uint8_t> frame, std::size_t limit);
  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return bytes_.size(); }
  // Everything waiting, leaving the box empty; `spent` (a buffer written
  // before) is kept for the next frames.
  std::vector<std::uint8_t> take(std::vector<std::uint8_t> spent = {});
  // Set once another connection of the same key took over: the connection
  // writes what is queued and ends.
  bool replaced = false;

 private:
  void woke(bool was_empty);
  std::vector<std::uint8_t> bytes_;
  std::function<void()> wake_;
};

struct HubCounters {
  std::uint64_t forwarded = 0;
  std::uint64_t dropped_size = 0;
  std::uint64_t dropped_rate = 0;
  std::uint64_t dropped_queue = 0;
  std::uint64_t dropped_absent = 0;
};

class Hub {
 public:
  explicit Hub(RelayLimits limits) : limits_(limits) {}

  // Registers a proven key; a connection already there for the key is told
  // it was replaced. The number identifies this registration.
  std::uint64_t join(const link::RelayKey& key, std::shared_ptr<Outbox> out, Clock::time_point now);
  // Ends a registration (a later one for the same key is left alone); those
  // that sent to the key hear that it is gone.
  void leave(const link::RelayKey& key, std::uint64_t number);
  // A datagram from a joined key to a peer. Oversize datagrams, a sender
  // past its rate and a receiver whose queue is full drop it and tell the
  // sender (at most once per notice interval and peer); an absent peer is
  // reported gone.
  void send(const link::RelayKey& from, std::uint64_t number, const link::RelayKey& to,
            std::span<const std::uint8_t> datagram, Clock::time_point now);

  std::size_t members() const { return members_.size(); }
  const HubCounters& counters() const { return counters_; }
  const RelayLimits& limits() const { return limits_; }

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
  std::map<link::RelayKey, Member> members_;
  std::uint64_t next_number_ = 1;
  HubCounters counters_;
};

}  // namespace hoplark::relay
