#include "relay/dns_cookie.h"

#include <algorithm>

#include <nettle/hmac.h>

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
  auto jar = std::make_unique<DnsCookies>(*secret, [] { return std::chrono::system_clock::now(); });
  secure_wipe(secret->data(), secret->size());
  return jar;
}

DnsCookies::DnsCookies(std::span<const std::uint8_t, 32> secret, DnsCookieClock clock) : clock_(std::move(clock)) {
  std::copy(secret.begin(), secret.end(), secret_.begin());
}

DnsCookies::~DnsCookies() {
  secure_wipe(secret_.data(), secret_.size());
}

std::uint32_t DnsCookies::now() const {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  return static_cast<std::uint32_t>(s);
}

DnsServerCookie DnsCookies::stamped(std::span<const std::uint8_t, 8> client, std::uint32_t time,
                                    const asio::ip::address& source) const {
  DnsServerCookie out{};
  out[0] = kVersion;
  store_be32(&out[4], time);
  std::size_t size = 0;
  auto address = address_bytes(source, size);
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, secret_.size(), secret_.data());
  hmac_sha256_update(&ctx, client.size(), client.data());
  hmac_sha256_update(&ctx, 8, out.data());
  hmac_sha256_update(&ctx, size, address.data());
  hmac_sha256_digest(&ctx, 8, &out[8]);
  secure_wipe(&ctx, sizeof ctx);
  return out;
}

DnsServerCookie DnsCookies::make(std::span<const std::uint8_t, 8> client, const asio::ip::address& source) const {
  return stamped(client, now(), source);
}

bool DnsCookies::valid(std::span<const std::uint8_t, 8> client, std::span<const std::uint8_t> server,
                       const asio::ip::address& source) const {
  if (server.size() != kDnsServerCookieSize || server[0] != kVersion) return false;
  auto time = load_be32(&server[4]);
  // Serial arithmetic: the age is right across the 32-bit wrap.
  auto age = static_cast<std::int32_t>(now() - time);
  if (age > kDnsCookieLifetime.count() || age < -kDnsCookieLead.count()) return false;
  auto expected = stamped(client, time, source);
  std::string_view a(reinterpret_cast<const char*>(expected.data()), expected.size());
  std::string_view b(reinterpret_cast<const char*>(server.data()), server.size());
  return constant_time_equal(a, b);
}

}  // namespace hoplark::relay
