#include "relay/dns_edns.h"

#include <algorithm>

#include "base/bytes.h"

namespace hoplark::relay {

namespace {

// Moves `at` past a name; false when it runs off the message or uses a
// label type that is no longer defined. A compression pointer ends a name.
bool skip_name(std::span<const std::uint8_t> m, std::size_t& at) {
  // A name has at most 127 labels; the bound also ends any loop of bytes.
  for (int labels = 0; labels < 128; ++labels) {
    if (at >= m.size()) return false;
    std::uint8_t len = m[at];
    if ((len & 0xc0) == 0xc0) {
      if (at + 2 > m.size()) return false;
      at += 2;
      return true;
    }
    if ((len & 0xc0) != 0) return false;
    ++at;
    if (len == 0) return true;
    if (len > m.size() - at) return false;
    at += len;
  }
  return false;
}

// Reads the options of an OPT record's data; false when they overrun it or
// a cookie has a length no cookie has.
bool read_options(std::span<const std::uint8_t> data, DnsEdns& edns) {
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 4) return false;
    auto code = load_be16(&data[at]);
    std::size_t len = load_be16(&data[at + 2]);
    at += 4;
    if (len > data.size() - at) return false;
    if (code == kDnsOptionCookie) {
      // A client cookie alone, or with a server cookie of 8 to 32 bytes;
      // every COOKIE option is held to that, though only the first counts.
      bool sized = len == kDnsClientCookieSize || (len >= kDnsClientCookieSize + kDnsServerCookieMin &&
                                                   len <= kDnsClientCookieSize + kDnsServerCookieMax);
      if (!sized) return false;
    }
    if (code == kDnsOptionCookie && !edns.cookie) {
      DnsCookieOption c;
      std::copy_n(&data[at], kDnsClientCookieSize, c.client.begin());
      c.server.assign(data.begin() + static_cast<std::ptrdiff_t>(at + kDnsClientCookieSize),
                      data.begin() + static_cast<std::ptrdiff_t>(at + len));
      edns.cookie = std::move(c);
    }
    at += len;
  }
  return true;
}

}  // namespace

DnsEdnsRead read_dns_edns(std::span<const std::uint8_t> m) {
  DnsEdnsRead out;
  auto malformed = [&out] {
    out.malformed = true;
    out.edns.reset();
    return out;
  };
  if (m.size() < 12) return malformed();
  std::size_t questions = load_be16(&m[4]);
  std::size_t before_additional = static_cast<std::size_t>(load_be16(&m[6])) + load_be16(&m[8]);
  std::size_t additional = load_be16(&m[10]);
  std::size_t at = 12;
  for (std::size_t i = 0; i < questions; ++i) {
    if (!skip_name(m, at) || m.size() - at < 4) return malformed();
    at += 4;
  }
  for (std::size_t i = 0; i < before_additional + additional; ++i) {
    std::size_t owner = at;
    if (!skip_name(m, at) || m.size() - at < 10) return malformed();
    auto type = load_be16(&m[at]);
    auto cls = load_be16(&m[at + 2]);
    auto ttl = load_be32(&m[at + 4]);
    std::size_t len = load_be16(&m[at + 8]);
    at += 10;
    if (type == kDnsTypeOpt) out.opt_seen = true;
    if (len > m.size() - at) return malformed();
    if (type == kDnsTypeOpt) {
      // Only one OPT record, in the additional section, owned by the root.
      if (i < before_additional || out.edns || m[owner] != 0) return malformed();
      DnsEdns e;
      e.udp_size = cls;
      e.version = static_cast<std::uint8_t>(ttl >> 16);
      e.dnssec_ok = (ttl & 0x8000) != 0;
      if (!read_options(m.subspan(at, len), e)) return malformed();
      out.edns = std::move(e);
    }
    at += len;
  }
  return out;
}

void append_dns_opt(std::vector<std::uint8_t>& message, std::uint16_t udp_size, std::uint8_t extended_rcode,
                    bool dnssec_ok, const std::optional<DnsCookieOption>& cookie) {
  message.push_back(0);  // the root owns it
  append_be16(message, kDnsTypeOpt);
  append_be16(message, udp_size);
  append_be32(message, static_cast<std::uint32_t>(extended_rcode) << 24 | (dnssec_ok ? 0x8000u : 0u));
  std::size_t cookie_size = cookie ? kDnsClientCookieSize + cookie->server.size() : 0;
  append_be16(message, static_cast<std::uint16_t>(cookie ? 4 + cookie_size : 0));
  if (cookie) {
    append_be16(message, kDnsOptionCookie);
    append_be16(message, static_cast<std::uint16_t>(cookie_size));
    message.insert(message.end(), cookie->client.begin(), cookie->client.end());
    message.insert(message.end(), cookie->server.begin(), cookie->server.end());
  }
  store_be16(&message[10], static_cast<std::uint16_t>(load_be16(&message[10]) + 1));
}

}  // namespace hoplark::relay
