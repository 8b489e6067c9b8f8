// Binding checks that look for a direct UDP path between two endpoints that
// already share a QUIC connection. They use the STUN message layout (RFC 8489)
// so that they can share the QUIC socket with QUIC packets, and carry an
// HMAC-SHA256 keyed from that connection's TLS exporter: only the two ends of
// the connection can make or answer one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "base/error.h"

namespace hoplark::link {

// The TLS exporter label the check key is made with, and how many bytes of it.
inline constexpr std::string_view kPathCheckExporterLabel = "EXPORTER-hoplark-path-check";
inline constexpr std::size_t kPathCheckExporterSize = 48;
// The largest check either side writes (with an IPv6 mapped address).
inline constexpr std::size_t kPathCheckMax = 20 + 20 + 24 + 36 + 8;

using PathCheckTag = std::array<std::uint8_t, 8>;

// What both ends of one connection derive from its TLS exporter: the HMAC
// key, and one tag for each end. A check carries the tag of the end it is
// for, so that its receiver finds the key without trying them all, and so
// that a check that comes back to its own sender (through a loop, or to a
// local address that happens to be its own) is never taken for the peer's.
struct PathCheckKey {
  std::array<std::uint8_t, 32> secret{};
  PathCheckTag own_tag{};
  PathCheckTag peer_tag{};
};
// `client` says which end of the connection this is.
PathCheckKey path_check_key(std::span<const std::uint8_t, kPathCheckExporterSize> exporter, bool client);

using TransactionId = std::array<std::uint8_t, 12>;

// A request asks "do my packets reach you from here?"; an answer says yes and
// tells the asker where its request came from (the address its NAT gave it).
struct PathCheck {
  enum class Kind { Request, Answer };
  Kind kind = Kind::Request;
  TransactionId transaction{};
  std::optional<asio::ip::udp::endpoint> mapped;  // answers only
  friend bool operator==(const PathCheck&, const PathCheck&) = default;
};

// True when a datagram has a check's layout rather than a QUIC packet's:
// QUIC sets the second bit of its first byte, a check never does.
bool looks_like_path_check(std::span<const std::uint8_t> datagram);

std::vector<std::uint8_t> write_path_check(const PathCheck& check, const PathCheckKey& key);
// The tag of a datagram with a check's layout, to find the connection it
// claims to belong to; "a path check ..." refusals otherwise.
Result<PathCheckTag> read_path_check_tag(std::span<const std::uint8_t> datagram);
// Strict: the layout, the fingerprint, our own tag and the integrity of `key`,
// the attributes a check uses and nothing else.
Result<PathCheck> read_path_check(std::span<const std::uint8_t> datagram, const PathCheckKey& key);

}  // namespace hoplark::link
