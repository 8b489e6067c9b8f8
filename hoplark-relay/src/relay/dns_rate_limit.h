// The rate at which the relay answers one source over UDP. A UDP source may
// be forged, so answers beyond the rate would go to whoever the forger
// aims at: past it, most answers are dropped, and every Nth one "slips"
// out as a small truncated answer, so that a real asker caught in the same
// bucket still learns to come over TCP.
//
// A source is its network rather than its address: an IPv4 /24 and an IPv6
// /56. Whoever holds one address usually holds its neighbours too (a
// household or a small site is commonly given a /56), and a limit per /64
// or per address would let one holder spread a flood over many buckets.
// Resolvers that share a /24 are few enough that the rate covers them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include <asio/ip/address.hpp>

namespace hoplark::relay {

struct DnsRateOptions {
  // Answers a second to one source network, and as many at once.
  std::uint32_t per_second = 100;
  // Past the rate, one answer in this many goes out truncated; 1 sends each
  // one truncated.
  std::uint32_t slip = 2;
  // Source networks tracked at once; past that, the networks not tracked
  // share one bucket.
  std::size_t max_sources = 65536;
};

enum class DnsRateVerdict { Answer, Slip, Drop };

using DnsRateClock = std::function<std::chrono::steady_clock::time_point()>;

class DnsRateLimit {
 public:
  explicit DnsRateLimit(
      DnsRateOptions options, DnsRateClock clock = [] { return std::chrono::steady_clock::now(); });
  // What to do with the next answer to `source`; counts it.
  DnsRateVerdict take(const asio::ip::address& source);
  std::size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point last{};
    std::uint32_t over = 0;  // answers past the rate since it last had room
  };
  using Key = std::array<std::uint8_t, 8>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  static Key key_of(const asio::ip::address& source);
  DnsRateVerdict take(Bucket& b, std::chrono::steady_clock::time_point now);
  void refill(Bucket& b, std::chrono::steady_clock::time_point now) const;

  DnsRateOptions options_;
  DnsRateClock clock_;
  std::unordered_map<Key, Bucket, KeyHash> buckets_;
  Bucket shared_;
  bool shared_started_ = false;
  // A sweep of the table costs its size: under a flood of new sources it
  // runs at most once a second.
  std::optional<std::chrono::steady_clock::time_point> last_sweep_;
};

}  // namespace hoplark::relay
