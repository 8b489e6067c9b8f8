// DNS server cookies: a UDP source that returns the cookie the relay gave it
// has shown that it receives what is sent to its address, so a large answer
// to it cannot be reflected at someone else. A server cookie is the
// interoperable version 1 of RFC 9018, 16 bytes: a version (1), three
// reserved bytes, the time it was made (seconds, serial arithmetic) and the
// SipHash-2-4, keyed by a 128-bit secret the relay makes, of the client
// cookie, those eight bytes and the source address.
//
// The secret is replaced by a fresh one every day; cookies made with the one
// before stay good for their hour. A cookie's stamp says which of the two
// made it, so a check costs one hash whatever it is given.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <asio/ip/address.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "relay/siphash.h"

namespace hoplark::relay {

inline constexpr std::size_t kDnsServerCookieSize = 16;
// How long a server cookie proves its source, and how far ahead of the
// relay's clock one may be stamped (the clock may have stepped back).
inline constexpr std::chrono::seconds kDnsCookieLifetime{3600};
inline constexpr std::chrono::seconds kDnsCookieLead{300};
// How long one secret makes cookies.
inline constexpr std::chrono::seconds kDnsCookieRollover{86400};

using DnsServerCookie = std::array<std::uint8_t, kDnsServerCookieSize>;
using DnsCookieSecret = SipKey;
// The next secret, or none when there is none to be had now (the current
// one then stays, and the next cookie asks again).
using DnsSecretSource = std::function<std::optional<DnsCookieSecret>()>;

class DnsCookies {
 public:
  // A jar with a fresh random secret, and a fresh one each day.
  static Result<std::unique_ptr<DnsCookies>> random(std::shared_ptr<const Clock> clock);
  // Cookies are stamped on `clock`'s wall time. Without `next`, the first
  // secret is kept for ever.
  DnsCookies(const DnsCookieSecret& secret, std::shared_ptr<const Clock> clock, DnsSecretSource next = {});
  ~DnsCookies();
  DnsCookies(const DnsCookies&) = delete;
  DnsCookies& operator=(const DnsCookies&) = delete;

  // A server cookie for this client cookie and source, stamped now.
  DnsServerCookie make(std::span<const std::uint8_t, 8> client, const asio::ip::address& source);
  // Whether `server` is one this jar made for this client cookie and source,
  // within its lifetime. Its reserved bytes are hashed as they came, not
  // required to be zero: a later version of the format may use them.
  bool valid(std::span<const std::uint8_t, 8> client, std::span<const std::uint8_t> server,
             const asio::ip::address& source);

 private:
  // A secret and when it took over.
  struct Key {
    DnsCookieSecret secret{};
    std::uint32_t from = 0;
  };
  // Takes a fresh secret once the current one has served its day; the one
  // before it is wiped.
  void roll(std::uint32_t now);
  std::uint32_t now() const;
  Key current_{};
  std::optional<Key> previous_;
  std::shared_ptr<const Clock> clock_;
  DnsSecretSource next_;
};

}  // namespace hoplark::relay
