#include "relay/dns_rate_limit.h"

#include <algorithm>
#include <cstring>

namespace hoplark::relay {

DnsRateLimit::DnsRateLimit(DnsRateOptions options, DnsRateClock clock) : options_(options), clock_(std::move(clock)) {
  options_.per_second = std::max<std::uint32_t>(options_.per_second, 1);
  options_.slip = std::max<std::uint32_t>(options_.slip, 1);
  options_.max_sources = std::max<std::size_t>(options_.max_sources, 1);
}

std::size_t DnsRateLimit::KeyHash::operator()(const Key& k) const {
  std::uint64_t v = 0;
  std::memcpy(&v, k.data(), sizeof v);
  // Mixes the bits so that neighbouring networks land apart.
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  return static_cast<std::size_t>(v);
}

DnsRateLimit::Key DnsRateLimit::key_of(const asio::ip::address& source) {
  Key k{};
  asio::ip::address a = source;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    k[0] = 4;
    std::copy_n(b.begin(), 3, k.begin() + 1);  // the /24
  } else {
    auto b = a.to_v6().to_bytes();
    k[0] = 6;
    std::copy_n(b.begin(), 7, k.begin() + 1);  // the /56
  }
  return k;
}

void DnsRateLimit::refill(Bucket& b, std::chrono::steady_clock::time_point now) const {
  // A clock that went back refills nothing.
  if (now > b.last) {
    double seconds = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min<double>(options_.per_second, b.tokens + seconds * options_.per_second);
  }
  b.last = std::max(b.last, now);
}

DnsRateVerdict DnsRateLimit::take(Bucket& b, std::chrono::steady_clock::time_point now) {
  refill(b, now);
  if (b.tokens >= 1) {
    b.tokens -= 1;
    b.over = 0;
    return DnsRateVerdict::Answer;
  }
  ++b.over;
  return b.over % options_.slip == 0 ? DnsRateVerdict::Slip : DnsRateVerdict::Drop;
}

DnsRateVerdict DnsRateLimit::take(const asio::ip::address& source) {
  auto now = clock_();
  auto key = key_of(source);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= options_.max_sources && (!last_sweep_ || now - *last_sweep_ >= std::chrono::seconds(1))) {
      last_sweep_ = now;
      // A full bucket is no different from a new one: those go first.
      for (auto at = buckets_.begin(); at != buckets_.end();) {
        refill(at->second, now);
        at = at->second.tokens >= options_.per_second ? buckets_.erase(at) : std::next(at);
      }
    }
    if (buckets_.size() >= options_.max_sources) {
      if (!shared_started_) {
        shared_ = {static_cast<double>(options_.per_second), now, 0};
        shared_started_ = true;
      }
      return take(shared_, now);
    }
    it = buckets_.emplace(key, Bucket{static_cast<double>(options_.per_second), now, 0}).first;
  }
  return take(it->second, now);
}

}  // namespace hoplark::relay
