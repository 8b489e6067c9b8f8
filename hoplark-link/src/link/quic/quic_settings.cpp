/*
 * Holds the QUIC layer's small pieces of setup and reporting: a saturating millisecond conversion
 * of a round-trip estimate, the text of a close reason, the preset settings and the setters that
 * keep the relay choice and relay list in step. The bind address setter checks the address before
 * storing it in the slot for its family.
 */
#include "link/quic/quic_settings.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"

namespace hoplark::link {

using asio::ip::udp;

// Saturates at the uint64 maximum instead of wrapping; the nanoseconds are truncated, so 2 s and
// 1,999,999 ns give 2000 + 1 = 2001.
std::uint64_t rtt_ms(RttEstimate rtt) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(rtt.seconds, std::uint64_t{1000}, &ms)) return kMax;
  if (__builtin_add_overflow(ms, std::uint64_t{rtt.nanos / 1'000'000}, &ms)) return kMax;
  return ms;
}

std::string QuicCloseReason::text() const {
  // An empty reason leaves only the head, as in "closed (code 7)"; transport codes print in hex,
  // application codes in decimal.
  auto said = to_valid_utf8(reason);
  auto with_reason = [&](std::string head) { return said.empty() ? head : head + ": " + said; };
  switch (kind) {
    case Kind::LocalApplication:
      return with_reason(fmt::format("closed (code {})", code));
    case Kind::PeerApplication:
      return with_reason(fmt::format("closed by the peer (code {})", code));
    case Kind::LocalTransport:
      return with_reason(fmt::format("ended on error 0x{:x}", code));
    case Kind::PeerTransport:
      return with_reason(fmt::format("ended by the peer with error 0x{:x}", code));
    case Kind::TimedOut:
      return "timed out";
    case Kind::Reset:
      return "reset by the peer";
    case Kind::EndpointClosed:
      return "the endpoint closed";
  }
  // Reached only when kind holds a value outside the listed cases.
  return "closed";
}

QuicSettings QuicSettings::standard() {
  return QuicSettings{};
}

QuicSettings QuicSettings::minimal() {
  QuicSettings s;
  // A default-constructed lookup, not AddressLookupSettings::standard(), so the HTTPS and DNS
  // lookups that standard() turns on stay off.
  s.lookup_ = AddressLookupSettings{};
  s.disable_relays();
  s.port_mapping = false;
  return s;
}

std::vector<RelayServer> QuicSettings::default_relays() {
  std::vector<RelayServer> out;
  // The texts are constants that parse; a failure here is a bug in them.
  for (auto text : kProductRelayUrls) {
    // A text that fails to parse is skipped without an error, and every server gets the same QUIC
    // port.
    if (auto url = parse_url(text)) out.push_back(RelayServer{std::move(*url), kProductRelayQuicPort});
  }
  return out;
}

AddressLookupSettings AddressLookupSettings::standard() {
  AddressLookupSettings s;
  s.https = true;
  s.dns = true;
  for (auto zone : kProductDnsZones) s.dns_zones.emplace_back(zone);
  return s;
}

void QuicSettings::set_custom_relays(std::vector<RelayServer> relays) {
  relay_choice_ = RelayChoice::Custom;
  relays_ = std::move(relays);
}

void QuicSettings::use_default_relays() {
  relay_choice_ = RelayChoice::EndpointDefaults;
  relays_ = default_relays();
}

void QuicSettings::disable_relays() {
  relay_choice_ = RelayChoice::Disabled;
  relays_.clear();
}

void QuicSettings::set_secret_key(HostKey key) {
  secret_key_.emplace(std::move(key));
}

void QuicSettings::set_alpns(std::vector<std::string> alpns) {
  alpns_ = std::move(alpns);
}

Result<void> QuicSettings::set_bind_address(const udp::endpoint& address) {
  auto a = address.address();
  if (a.is_multicast()) return fail("a multicast address cannot be bound");
  if (a.is_v4() && a.to_v4() == asio::ip::address_v4::broadcast()) return fail("a broadcast address cannot be bound");
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return fail("an IPv4-mapped IPv6 address cannot be bound");
  // A v4 address replaces only bind_v4_, so one v4 and one v6 bind can be set side by side.
  if (a.is_v4()) {
    bind_v4_ = address;
  } else {
    bind_v6_ = address;
  }
  return {};
}

}  // namespace hoplark::link
