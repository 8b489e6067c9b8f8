// DNS server cookies: a UDP source that returns the cookie the relay gave it
// has shown that it receives what is sent to its address, so a large answer
// to it cannot be reflected at someone else. A server cookie is 16 bytes: a
// version (1), three reserved bytes, the time it was made (seconds, serial
// arithmetic) and eight bytes of an HMAC-SHA256, keyed by a secret the relay
// makes at start, over the client cookie, those eight bytes and the source
// address.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <asio/ip/address.hpp>

#include "base/error.h"

namespace hoplark::relay {

inline constexpr std::size_t kDnsServerCookieSize = 16;
// How long a server cookie proves its source, and how far ahead of the
// relay's clock one may be stamped (the clock may have stepped back).
inline constexpr std::chrono::seconds kDnsCookieLifetime{3600};
inline constexpr std::chrono::seconds kDnsCookieLead{300};

using DnsCookieClock = std::function<std::chrono::system_clock::time_point()>;
using DnsServerCookie = std::array<std::uint8_t, kDnsServerCookieSize>;

class DnsCookies {
 public:
  // A jar with a fresh random secret, on the system clock.
  static Result<std::unique_ptr<DnsCookies>> random();
  DnsCookies(std::span<const std::uint8_t, 32> secret, DnsCookieClock clock);
  ~DnsCookies();
  DnsCookies(const DnsCookies&) = delete;
  DnsCookies& operator=(const DnsCookies&) = delete;

  // A server cookie for this client cookie and source, stamped now.
  DnsServerCookie make(std::span<const std::uint8_t, 8> client, const asio::ip::address& source) const;
  // Whether `server` is one this jar made for this client cookie and source,
  // within its lifetime.
  bool valid(std::span<const std::uint8_t, 8> client, std::span<const std::uint8_t> server,
             const asio::ip::address& source) const;

 private:
  DnsServerCookie stamped(std::span<const std::uint8_t, 8> client, std::uint32_t time,
                          const asio::ip::address& source) const;
  std::uint32_t now() const;
  std::array<std::uint8_t, 32> secret_{};
  DnsCookieClock clock_;
};

}  // namespace hoplark::relay
