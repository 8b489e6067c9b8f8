// The rate at which the relay sends one kind of answer to one source over
// UDP. A UDP source may be forged, so answers beyond the rate would go to
// whoever the forger aims at: past it, most answers are dropped, and every
// Nth one "slips" out as a small truncated answer, so that a real asker
// caught in the same bucket still learns to come over TCP.
//
// A source is its network rather than its address: an IPv4 /24 and an IPv6
// /56. Whoever holds one address usually holds its neighbours too (a
// household or a small site is commonly given a /56), and a limit per /64
// or per address would let one holder spread a flood over many buckets.
//
// What is counted is an answer, not a question: a network's bucket is kept
// per kind of answer and per what it answers (a positive answer per name,
// NXDOMAIN and NODATA per zone, every error and refusal together), so that a
// forged flood of one question at a resolver's network does not by itself
// spend that resolver's rate for its other answers. A source that returned
// a valid server cookie has shown that it receives what is sent to it, and
// is not limited at all.
//
// Beside those, one bucket per network counts all its answers together, as
// DNS servers' limits on all answers a second do: a forger who spreads a
// flood over many names, each within its own rate, still gets no more whole
// answers sent to one network than a few times the rate. That bucket is the
// trade-off: forged questions for a few names, each within its own rate,
// empty it too, and then every answer to that network, a resolver's real
// ones among them, is dropped or slips out truncated, sending the resolver
// over TCP until the flood stops. A resolver that sends cookies is spared;
// one that does not pays for the bound on what a forger can aim at its
// network.
//
// The buckets live in a table of fixed size, placed by a hash keyed with a
// secret made at start: no one outside can choose sources that crowd one
// part of it, and a packet costs the same whichever sources came before.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/clock.h"
#include "relay/siphash.h"

namespace hoplark::relay {

struct DnsRateOptions {
  // Answers of one kind a second to one source network, and as many at once.
  std::uint32_t per_second = 100;
  // Past the rate, one answer in this many goes out truncated; 1 sends each
  // one truncated.
  std::uint32_t slip = 2;
  // Buckets tracked at once (rounded up to a power of two).
  std::size_t max_sources = 65536;
  // All answers to one source network, whatever their kind and name: this
  // many times `per_second` a second, and as many at once.
  std::uint32_t network_factor = 4;
};

// What an answer says, for the bucket it is counted in.
enum class DnsAnswerKind : std::uint8_t { Positive, NoData, NxDomain, Error };

enum class DnsRateVerdict { Answer, Slip, Drop };

class DnsRateLimit {
 public:
  // The buckets fill on `clock`'s monotonic time.
  explicit DnsRateLimit(DnsRateOptions options, const SipKey& secret,
                        std::shared_ptr<const Clock> clock = system_clock());
  // What to do with the next answer to `source`; counts it. `name` is what
  // the answer is kept apart by: the name asked for a positive answer, the
  // zone for a negative one (empty for errors). A `proven` source is never
  // limited.
  DnsRateVerdict take(const asio::ip::address& source, DnsAnswerKind kind, std::span<const std::uint8_t> name,
                      bool proven = false);
  std::size_t tracked() const { return tracked_; }

 private:
  struct Bucket {
    std::uint64_t tag = 0;  // the key's hash; 0 for an empty slot
    std::int64_t last = 0;  // nanoseconds on the clock's monotonic time
    double tokens = 0;
    std::uint32_t over = 0;  // answers past the rate since it last had room
    bool network = false;    // all of a network's answers, at the network's rate
  };
  // The key's first byte after the network: the answer's kind, or this for
  // the network's bucket.
  static constexpr std::uint8_t kNetworkKey = 0xff;
  std::uint64_t hash_of(const asio::ip::address& source, std::uint8_t kind, std::span<const std::uint8_t> name) const;
  double rate_of(const Bucket& b) const { return b.network ? network_rate_ : options_.per_second; }
  // The bucket for `tag`: its own, a new one, or one it shares; `keep`'s
  // only when the table has no other.
  Bucket& place(std::uint64_t tag, bool network, std::int64_t now, Bucket* keep);
  void refill(Bucket& b, std::int64_t now) const;
  void start(Bucket& b, std::uint64_t tag, bool network, std::int64_t now) const;

  DnsRateOptions options_;
  double network_rate_ = 0;
  SipKey secret_;
  std::shared_ptr<const Clock> clock_;
  std::vector<Bucket> table_;
  std::size_t mask_ = 0;
  std::size_t tracked_ = 0;
};

}  // namespace hoplark::relay
