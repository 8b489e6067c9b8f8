#include "relay/dns_rate_limit.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>

namespace hoplark::relay {

namespace {

// Slots a key may take, from the one its hash names on: a lookup reads
// these few whatever the table holds.
constexpr std::size_t kWindow = 8;
// The longest name a key holds (a DNS name is at most 255 bytes).
constexpr std::size_t kNameMax = 255;

}  // namespace

DnsRateLimit::DnsRateLimit(DnsRateOptions options, const SipKey& secret, std::shared_ptr<const Clock> clock)
    : options_(options), secret_(secret), clock_(std::move(clock)) {
  options_.per_second = std::max<std::uint32_t>(options_.per_second, 1);
  options_.slip = std::max<std::uint32_t>(options_.slip, 1);
  options_.network_factor = std::max<std::uint32_t>(options_.network_factor, 1);
  network_rate_ = static_cast<double>(options_.per_second) * options_.network_factor;
  // Two slots at least: a network's bucket and the one for its answer.
  options_.max_sources = std::bit_ceil(std::max<std::size_t>(options_.max_sources, 2));
  table_.resize(options_.max_sources);
  mask_ = table_.size() - 1;
}

std::uint64_t DnsRateLimit::hash_of(const asio::ip::address& source, std::uint8_t kind,
                                    std::span<const std::uint8_t> name) const {
  std::array<std::uint8_t, 9 + kNameMax> key{};
  asio::ip::address a = source;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    key[0] = 4;
    std::copy_n(b.begin(), 3, key.begin() + 1);  // the /24
  } else {
    auto b = a.to_v6().to_bytes();
    key[0] = 6;
    std::copy_n(b.begin(), 7, key.begin() + 1);  // the /56
  }
  key[8] = kind;
  std::size_t n = std::min(name.size(), kNameMax);
  std::copy_n(name.begin(), n, key.begin() + 9);
  auto h = siphash24(secret_, std::span(key.data(), 9 + n));
  return h == 0 ? 1 : h;
}

void DnsRateLimit::refill(Bucket& b, std::int64_t now) const {
  // A clock that went back refills nothing.
  if (now > b.last) {
    double seconds = static_cast<double>(now - b.last) / 1e9;
    b.tokens = std::min(rate_of(b), b.tokens + seconds * rate_of(b));
  }
  b.last = std::max(b.last, now);
}

void DnsRateLimit::start(Bucket& b, std::uint64_t tag, bool network, std::int64_t now) const {
  b = Bucket{tag, now, 0, 0, network};
  b.tokens = rate_of(b);
}

DnsRateLimit::Bucket& DnsRateLimit::place(std::uint64_t tag, bool network, std::int64_t now, Bucket* keep) {
  Bucket* empty = nullptr;
  Bucket* stalest = nullptr;
  std::size_t window = std::min(kWindow, table_.size());
  for (std::size_t i = 0; i < window; ++i) {
    Bucket& b = table_[(tag + i) & mask_];
    if (&b == keep) continue;
    if (b.tag == tag) return b;
    if (b.tag == 0) {
      if (!empty) empty = &b;
    } else if (!stalest || b.last < stalest->last) {
      stalest = &b;
    }
  }
  if (empty) {
    start(*empty, tag, network, now);
    ++tracked_;
    return *empty;
  }
  // Every slot but `keep`'s taken in a table of two: the two share it.
  if (!stalest) return *keep;
  // A bucket with its whole burst back is no different from a new one: it
  // makes room. One still counting a flood keeps its place, or the flood
  // would start afresh each time it was pushed out; the newcomer then
  // shares it, with the few keys whose slots the secret placed alike
  // rather than with every newcomer.
  refill(*stalest, now);
  if (stalest->tokens >= rate_of(*stalest)) start(*stalest, tag, network, now);
  return *stalest;
}

DnsRateVerdict DnsRateLimit::take(const asio::ip::address& source, DnsAnswerKind kind,
                                  std::span<const std::uint8_t> name, bool proven) {
  if (proven) return DnsRateVerdict::Answer;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->mono_now().time_since_epoch()).count();
  Bucket& all = place(hash_of(source, kNetworkKey, {}), true, now, nullptr);
  Bucket& own = place(hash_of(source, static_cast<std::uint8_t>(kind), name), false, now, &all);
  refill(all, now);
  refill(own, now);
  const bool shared = &own == &all;
  if (own.tokens >= 1 && all.tokens >= 1) {
    own.tokens -= 1;
    own.over = 0;
    if (!shared) {
      all.tokens -= 1;
      all.over = 0;
    }
    return DnsRateVerdict::Answer;
  }
  // Past the answer's own rate, or past its network's: the slip is counted
  // in the bucket that is out of room.
  Bucket& out = own.tokens < 1 ? own : all;
  ++out.over;
  return out.over % options_.slip == 0 ? DnsRateVerdict::Slip : DnsRateVerdict::Drop;
}

}  // namespace hoplark::relay
