// What the path layer says inside an encrypted QUIC connection, one message
// per DATAGRAM frame (never seen by the application's stream): the addresses
// where an endpoint may be reached directly, and the address-discovery
// service's word on where a client's packets come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "base/error.h"

namespace hoplark::link {

// At most this many candidates travel in one message.
inline constexpr std::size_t kCandidatesMax = 16;

enum class CandidateKind : std::uint8_t {
  Local = 1,     // an address of one of the endpoint's own interfaces
  Observed = 2,  // where an address-discovery service saw its packets come from
  Mapped = 3,    // a port mapping its router made for it
};

struct Candidate {
  CandidateKind kind = CandidateKind::Local;
  asio::ip::udp::endpoint address;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The sender's current candidates; a higher generation replaces a lower one
// (datagrams may arrive out of order).
struct CandidateList {
  std::uint32_t generation = 0;
  std::vector<Candidate> candidates;
  friend bool operator==(const CandidateList&, const CandidateList&) = default;
};

// The address-discovery service's answer: the client's address as seen.
struct ObservedAddress {
  asio::ip::udp::endpoint address;
  friend bool operator==(const ObservedAddress&, const ObservedAddress&) = default;
};

using PathMessage = std::variant<CandidateList, ObservedAddress>;

// Writes the first kCandidatesMax candidates of a longer list.
std::vector<std::uint8_t> write_path_message(const PathMessage& message);
// Strict: a known kind, the exact size, at most kCandidatesMax candidates,
// unicast addresses with a port; "a path message ..." refusals otherwise.
Result<PathMessage> read_path_message(std::span<const std::uint8_t> bytes);

}  // namespace hoplark::link
