// The relay protocol: what a client and a relay say to each other, one frame
// per WebSocket binary message. A client proves its key, then sends datagrams
// to other keys and receives theirs; the relay tells it when it was limited,
// when a peer is gone and when another connection of its key took over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ed25519.h"
#include "base/error.h"
#include "link/address/reach.h"

namespace hoplark::link {

// The largest frame either side may send (a datagram, at most what any path
// carries, with its header).
inline constexpr std::size_t kRelayFrameMax = 1 + 32 + kMaxUdpPayload;
inline constexpr std::size_t kRelaySignatureSize = 64;
// The TLS exporter label a proof is bound with, and the exporter's size.
inline constexpr std::string_view kRelayExporterLabel = "EXPORTER-hoplark-relay-proof";
inline constexpr std::size_t kRelayExporterSize = 32;

using RelayKey = Ed25519PublicKey;

// Client to relay: the key and a signature over relay_proof_message.
struct RelayProve {
  RelayKey key{};
  std::array<std::uint8_t, kRelaySignatureSize> signature{};
};
// Relay to client: the proof was accepted.
struct RelayWelcome {
  std::uint16_t max_datagram = kMaxUdpPayload;
};
// Client to relay: a datagram for `peer`; relay to client: one from `peer`.
struct RelaySend {
  RelayKey peer{};
  std::vector<std::uint8_t> datagram;
};
struct RelayReceive {
  RelayKey peer{};
  std::vector<std::uint8_t> datagram;
};
// Relay to client: datagrams to `peer` were dropped for this reason.
enum class RelayLimit : std::uint8_t { Size = 1, Rate = 2, Queue = 3 };
struct RelayLimited {
  RelayLimit reason = RelayLimit::Size;
  RelayKey peer{};
};
// Relay to client: `peer` is not connected (it left, or never came).
struct RelayPeerGone {
  RelayKey peer{};
};
// Relay to client: another connection proved the same key; this one ends.
struct RelayReplaced {};

using RelayFrame =
    std::variant<RelayProve, RelayWelcome, RelaySend, RelayReceive, RelayLimited, RelayPeerGone, RelayReplaced>;

std::vector<std::uint8_t> write_relay_frame(const RelayFrame& frame);
// A datagram frame (RelaySend, or RelayReceive when `receive`) appended to
// `out` as one binary WebSocket message, masked as websocket_frame: what a
// connection writes for every datagram, without building the frame apart.
void append_relay_datagram(std::vector<std::uint8_t>& out, bool receive, const RelayKey& peer,
                           std::span<const std::uint8_t> datagram, std::optional<std::uint32_t> mask = std::nullopt);
// Strict: the right size for its kind, a datagram of 1..kMaxUdpPayload
// bytes, a known limit reason; "a relay frame ..." refusals otherwise.
Result<RelayFrame> read_relay_frame(std::span<const std::uint8_t> bytes);

// What a client signs to prove its key on one TLS connection: a fixed text,
// the connection's exporter value and the key, so the proof is worthless on
// any other connection.
std::vector<std::uint8_t> relay_proof_message(std::span<const std::uint8_t> exporter, const RelayKey& key);
std::array<std::uint8_t, kRelaySignatureSize> sign_relay_proof(std::span<const std::uint8_t> exporter,
                                                               const Ed25519Seed& seed);
bool relay_proof_ok(std::span<const std::uint8_t> exporter, const RelayProve& prove);

std::string_view relay_limit_word(RelayLimit reason);

}  // namespace hoplark::link
