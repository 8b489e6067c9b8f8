// The OPT record of a DNS message (EDNS): read from a question's wire form
// on its own, so that what ldns folds away (a second OPT record, a COOKIE
// option's length) is still seen, and written back into an answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hoplark::relay {

inline constexpr std::uint16_t kDnsTypeOpt = 41;
inline constexpr std::uint16_t kDnsOptionCookie = 10;
inline constexpr std::size_t kDnsClientCookieSize = 8;
// A server cookie is 8 to 32 bytes; this relay makes 16.
inline constexpr std::size_t kDnsServerCookieMin = 8;
inline constexpr std::size_t kDnsServerCookieMax = 32;

struct DnsCookieOption {
  std::array<std::uint8_t, kDnsClientCookieSize> client{};
  // Empty when the asker has none for this server yet.
  std::vector<std::uint8_t> server;
};

struct DnsEdns {
  std::uint16_t udp_size = 0;
  std::uint8_t version = 0;
  bool dnssec_ok = false;
  std::optional<DnsCookieOption> cookie;
};

// What reading a message's OPT record found.
struct DnsEdnsRead {
  // The message cannot be walked to its end, or its OPT records break the
  // rules (more than one, one not owned by the root, options that overrun
  // it, a COOKIE option of a length no cookie has, the first or a later
  // one): the answer is FORMERR.
  bool malformed = false;
  std::optional<DnsEdns> edns;  // none without an OPT record
  // An OPT record was there, sound or not: a FORMERR answer has one too.
  bool opt_seen = false;
};

DnsEdnsRead read_dns_edns(std::span<const std::uint8_t> message);

// Appends an OPT record to an answer's wire form and counts it in the
// header's additional records. `extended_rcode` is the upper eight bits of
// a twelve-bit response code (1 with a header code of 0 is BADVERS).
void append_dns_opt(std::vector<std::uint8_t>& message, std::uint16_t udp_size, std::uint8_t extended_rcode,
                    bool dnssec_ok, const std::optional<DnsCookieOption>& cookie);

}  // namespace hoplark::relay
