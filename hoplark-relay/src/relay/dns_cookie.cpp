#include "relay/dns_cookie.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/random.h"

namespace hoplark::relay {

namespace {

constexpr std::uint8_t kVersion = 1;
// Client cookie, version, reserved, time, and an IPv6 address at most.
constexpr std::size_t kHashedMax = 8 + 8 + 16;

// The cookie's hash over what it was made for. An IPv4 source reached
// through a dual-stack socket is the same source as over IPv4: its four
// bytes are hashed.
std::uint64_t hash_of(const DnsCookieSecret& secret, std::span<const std::uint8_t, 8> client,
                      std::span<const std::uint8_t> head, const asio::ip::address& source) {
  std::array<std::uint8_t, kHashedMax> in{};
  std::copy(client.begin(), client.end(), in.begin());
  std::copy_n(head.begin(), 8, in.begin() + 8);
  asio::ip::address a = source;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::size_t size = 16;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), in.begin() + 16);
    size += b.size();
  } else {
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), in.begin() + 16);
    size += b.size();
  }
  return siphash24(secret, std::span(in.data(), size));
}

}  // namespace

Result<std::unique_ptr<DnsCookies>> DnsCookies::random(std::shared_ptr<const Clock> clock) {
  auto secret = random_bytes<16>();
  if (!secret) return fail("dns: no secret for server cookies", secret.error());
  auto jar = std::make_unique<DnsCookies>(*secret, std::move(clock), []() -> std::optional<DnsCookieSecret> {
    auto next = random_bytes<16>();
    if (!next) return std::nullopt;
    std::optional<DnsCookieSecret> out = *next;
    secure_wipe(next->data(), next->size());
    return out;
  });
  secure_wipe(secret->data(), secret->size());
  return jar;
}

DnsCookies::DnsCookies(const DnsCookieSecret& secret, std::shared_ptr<const Clock> clock, DnsSecretSource next)
    : clock_(std::move(clock)), next_(std::move(next)) {
  current_ = {secret, now()};
}

DnsCookies::~DnsCookies() {
  secure_wipe(&current_, sizeof current_);
  if (previous_) secure_wipe(&*previous_, sizeof *previous_);
}

void DnsCookies::roll(std::uint32_t now) {
  if (!next_) return;
  // Serial arithmetic, as the cookies' own stamps.
  if (static_cast<std::int32_t>(now - current_.from) < kDnsCookieRollover.count()) return;
  auto secret = next_();
  if (!secret) return;
  if (previous_) secure_wipe(&*previous_, sizeof *previous_);
  previous_ = current_;
  current_ = {*secret, now};
  secure_wipe(secret->data(), secret->size());
}

std::uint32_t DnsCookies::now() const {
  // Whole seconds since 1970 modulo 2^32, which the stamps' serial
  // arithmetic expects, for a clock before 1970 too (unix_seconds() stops
  // at 0 there).
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now()).count();
  return static_cast<std::uint32_t>(s);
}

DnsServerCookie DnsCookies::make(std::span<const std::uint8_t, 8> client, const asio::ip::address& source) {
  auto t = now();
  roll(t);
  DnsServerCookie out{};
  out[0] = kVersion;
  store_be32(&out[4], t);
  // The hash goes out as SipHash's own output bytes: least significant first.
  store_le64(&out[8], hash_of(current_.secret, client, out, source));
  return out;
}

bool DnsCookies::valid(std::span<const std::uint8_t, 8> client, std::span<const std::uint8_t> server,
                       const asio::ip::address& source) {
  if (server.size() != kDnsServerCookieSize || server[0] != kVersion) return false;
  auto t = now();
  roll(t);
  auto time = load_be32(&server[4]);
  // Serial arithmetic: the age is right across the 32-bit wrap.
  auto age = static_cast<std::int32_t>(t - time);
  if (age > kDnsCookieLifetime.count() || age < -kDnsCookieLead.count()) return false;
  // A cookie was made by the secret that was current at its stamp: one
  // stamped before the last change of secret is the previous one's, good
  // for the rest of its hour; one stamped before that secret took over is
  // no one's.
  const Key* key = &current_;
  if (static_cast<std::int32_t>(time - current_.from) < 0) {
    if (!previous_ || static_cast<std::int32_t>(time - previous_->from) < 0) return false;
    key = &*previous_;
  }
  std::array<std::uint8_t, 8> expected{};
  store_le64(expected.data(), hash_of(key->secret, client, server.first(8), source));
  std::string_view a(reinterpret_cast<const char*>(expected.data()), expected.size());
  std::string_view b(reinterpret_cast<const char*>(server.data() + 8), 8);
  return constant_time_equal(a, b);
}

}  // namespace hoplark::relay
