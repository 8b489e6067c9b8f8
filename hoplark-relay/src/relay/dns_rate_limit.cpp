#include "relay/dns_rate_limit.h"

#include <algorithm>
#include <array>
#include <bit>

namespace hoplark::relay {

namespace {

// Slots a key may take, from the one its hash names on: a lookup reads
// these few whatever the table holds.
constexpr std::size_t kWindow = 8;
// The longest name a key holds (a DNS name is at most 255 bytes).
constexpr std::size_t kNameMax = 255;

}  // namespace

DnsRateLimit::DnsRateLimit(DnsRateOptions options, const SipKey& secret, DnsRateClock clock)
    : options_(options), secret_(secret), clock_(std::move(clock)) {
  options_.per_second = std::max<std::uint32_t>(options_.per_second, 1);
  options_.slip = std::max<std::uint32_t>(options_.slip, 1);
  options_.max_sources = std::bit_ceil(std::max<std::size_t>(options_.max_sources, 1));
  table_.resize(options_.max_sources);
  mask_ = table_.size() - 1;
}

std::uint64_t DnsRateLimit::hash_of(const asio::ip::address& source, DnsAnswerKind kind,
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
  key[8] = static_cast<std::uint8_t>(kind);
  std::size_t n = std::min(name.size(), kNameMax);
  std::copy_n(name.begin(), n, key.begin() + 9);
  auto h = siphash24(secret_, std::span(key.data(), 9 + n));
  return h == 0 ? 1 : h;
}

void DnsRateLimit::refill(Bucket& b, std::int64_t now) const {
  // A clock that went back refills nothing.
  if (now > b.last) {
    double seconds = static_cast<double>(now - b.last) / 1e9;
    b.tokens = std::min<double>(options_.per_second, b.tokens + seconds * options_.per_second);
  }
  b.last = std::max(b.last, now);
}

void DnsRateLimit::start(Bucket& b, std::uint64_t tag, std::int64_t now) const {
  b = Bucket{tag, now, static_cast<double>(options_.per_second), 0};
}

DnsRateVerdict DnsRateLimit::take(Bucket& b, std::int64_t now) {
  refill(b, now);
  if (b.tokens >= 1) {
    b.tokens -= 1;
    b.over = 0;
    return DnsRateVerdict::Answer;
  }
  ++b.over;
  return b.over % options_.slip == 0 ? DnsRateVerdict::Slip : DnsRateVerdict::Drop;
}

DnsRateVerdict DnsRateLimit::take(const asio::ip::address& source, DnsAnswerKind kind,
                                  std::span<const std::uint8_t> name, bool proven) {
  if (proven) return DnsRateVerdict::Answer;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
  auto tag = hash_of(source, kind, name);
  Bucket* empty = nullptr;
  Bucket* stalest = nullptr;
  std::size_t window = std::min(kWindow, table_.size());
  for (std::size_t i = 0; i < window; ++i) {
    Bucket& b = table_[(tag + i) & mask_];
    if (b.tag == tag) return take(b, now);
    if (b.tag == 0) {
      if (!empty) empty = &b;
    } else if (!stalest || b.last < stalest->last) {
      stalest = &b;
    }
  }
  if (empty) {
    start(*empty, tag, now);
    ++tracked_;
    return take(*empty, now);
  }
  // A bucket with its whole burst back is no different from a new one: it
  // makes room. One still counting a flood keeps its place, or the flood
  // would start afresh each time it was pushed out; the newcomer then
  // shares it, with the few keys whose slots the secret placed alike
  // rather than with every newcomer.
  refill(*stalest, now);
  if (stalest->tokens >= options_.per_second) start(*stalest, tag, now);
  return take(*stalest, now);
}

}  // namespace hoplark::relay
