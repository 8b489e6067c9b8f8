#include "relay/dns_cookie.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/random.h"

namespace hoplark::relay {

namespace {

constexpr std::uint8_t kVersion = 1;

// The address a cookie is bound to: an IPv4 source reached through a
// dual-stack socket is the same source as over IPv4.
std::array<std::uint8_t, 16> address_bytes(const asio::ip::address& a, std::size_t& size) {
  std::array<std::uint8_t, 16> out{};
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return address_bytes(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), size);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
    size = 4;
  } else {
    out = a.to_v6().to_bytes();
    size = 16;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<DnsCookies>> DnsCookies::random() {
  auto secret = random_bytes<32>();
  if (!secret) return fail("dns: no secret for server cookies", secret.error());
  auto jar = std::make_unique<DnsCookies>(
      *secret, [] { return std::chrono::system_clock::now(); },
      []() -> std::optional<DnsCookieSecret> {
        auto next = random_bytes<32>();
        if (!next) return std::nullopt;
        return *next;
      });
  secure_wipe(secret->data(), secret->size());
  return jar;
}

DnsCookies::DnsCookies(std::span<const std::uint8_t, 32> secret, DnsCookieClock clock, DnsSecretSource next)
    : clock_(std::move(clock)), next_(std::move(next)) {
  set(current_, secret, now());
}

DnsCookies::~DnsCookies() {
  secure_wipe(&current_, sizeof current_);
  if (previous_) secure_wipe(&*previous_, sizeof *previous_);
}

void DnsCookies::set(Key& key, std::span<const std::uint8_t, 32> secret, std::uint32_t from) {
  hmac_sha256_set_key(&key.ready, secret.size(), secret.data());
  key.from = from;
}

void DnsCookies::roll(std::uint32_t now) {
  if (!next_) return;
  // Serial arithmetic, as the cookies' own stamps.
  if (static_cast<std::int32_t>(now - current_.from) < kDnsCookieRollover.count()) return;
  auto secret = next_();
  if (!secret) return;
  previous_ = current_;
  set(current_, *secret, now);
  secure_wipe(secret->data(), secret->size());
}

std::uint32_t DnsCookies::now() const {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  return static_cast<std::uint32_t>(s);
}

DnsServerCookie DnsCookies::stamped(const Key& key, std::span<const std::uint8_t, 8> client, std::uint32_t time,
                                    const asio::ip::address& source) {
  DnsServerCookie out{};
  out[0] = kVersion;
  store_be32(&out[4], time);
  std::size_t size = 0;
  auto address = address_bytes(source, size);
  // A copy of the ready key: its state is the secret's, made once.
  hmac_sha256_ctx ctx = key.ready;
  hmac_sha256_update(&ctx, client.size(), client.data());
  hmac_sha256_update(&ctx, 8, out.data());
  hmac_sha256_update(&ctx, size, address.data());
  hmac_sha256_digest(&ctx, 8, &out[8]);
  secure_wipe(&ctx, sizeof ctx);
  return out;
}

DnsServerCookie DnsCookies::make(std::span<const std::uint8_t, 8> client, const asio::ip::address& source) {
  auto t = now();
  roll(t);
  return stamped(current_, client, t, source);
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
  std::string_view b(reinterpret_cast<const char*>(server.data()), server.size());
  auto made_by = [&](const Key& key) {
    auto expected = stamped(key, client, time, source);
    std::string_view a(reinterpret_cast<const char*>(expected.data()), expected.size());
    return constant_time_equal(a, b);
  };
  // A cookie from before the last change of secret is the previous one's;
  // being at most an hour old, it is good for that hour after the change.
  return made_by(current_) || (previous_ && made_by(*previous_));
}

}  // namespace hoplark::relay
