// DNS server cookies: a UDP source that returns the cookie the relay gave it
// has shown that it receives what is sent to its address, so a large answer
// to it cannot be reflected at someone else. A server cookie is 16 bytes: a
// version (1), three reserved bytes, the time it was made (seconds, serial
// arithmetic) and eight bytes of an HMAC-SHA256, keyed by a secret the relay
// makes at start, over the client cookie, those eight bytes and the source
// address.
//
// The secret is replaced by a fresh one every day; cookies made with the one
// before stay good for their hour. Each secret's HMAC key schedule is made
// once, when the secret is, not again for each cookie.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <optional>

#include <nettle/hmac.h>
#include <asio/ip/address.hpp>

#include "base/error.h"

namespace hoplark::relay {

inline constexpr std::size_t kDnsServerCookieSize = 16;
// How long a server cookie proves its source, and how far ahead of the
// relay's clock one may be stamped (the clock may have stepped back).
inline constexpr std::chrono::seconds kDnsCookieLifetime{3600};
inline constexpr std::chrono::seconds kDnsCookieLead{300};
// How long one secret makes cookies.
inline constexpr std::chrono::seconds kDnsCookieRollover{86400};

using DnsCookieClock = std::function<std::chrono::system_clock::time_point()>;
using DnsServerCookie = std::array<std::uint8_t, kDnsServerCookieSize>;
using DnsCookieSecret = std::array<std::uint8_t, 32>;
// The next secret, or none when there is none to be had now (the current
// one then stays, and the next cookie asks again).
using DnsSecretSource = std::function<std::optional<DnsCookieSecret>()>;

class DnsCookies {
 public:
  // A jar with a fresh random secret, on the system clock.
  static Result<std::unique_ptr<DnsCookies>> random();
  // Without `next`, the first secret is kept for ever.
  DnsCookies(std::span<const std::uint8_t, 32> secret, DnsCookieClock clock, DnsSecretSource next = {});
  ~DnsCookies();
  DnsCookies(const DnsCookies&) = delete;
  DnsCookies& operator=(const DnsCookies&) = delete;

  // A server cookie for this client cookie and source, stamped now.
  DnsServerCookie make(std::span<const std::uint8_t, 8> client, const asio::ip::address& source);
  // Whether `server` is one this jar made for this client cookie and source,
  // within its lifetime.
  bool valid(std::span<const std::uint8_t, 8> client, std::span<const std::uint8_t> server,
             const asio::ip::address& source);

 private:
  // A secret's HMAC key, ready for a message, and when it took over.
  struct Key {
    hmac_sha256_ctx ready;
    std::uint32_t from = 0;
  };
  void set(Key& key, std::span<const std::uint8_t, 32> secret, std::uint32_t from);
  // Takes a fresh secret once the current one has served its day.
  void roll(std::uint32_t now);
  static DnsServerCookie stamped(const Key& key, std::span<const std::uint8_t, 8> client, std::uint32_t time,
                                 const asio::ip::address& source);
  std::uint32_t now() const;
  Key current_{};
  std::optional<Key> previous_;
  DnsCookieClock clock_;
  DnsSecretSource next_;
};

}  // namespace hoplark::relay
