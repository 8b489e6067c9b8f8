/*
 * Encodes and decodes relay frames, each a tag byte followed by fixed fields and, for datagrams,
 * the payload; builds and checks the key proof bound to a TLS exporter. write_relay_frame sizes
 * each buffer exactly for its kind, append_relay_datagram writes a datagram frame straight into
 * WebSocket framing, and read_relay_frame refuses anything of the wrong size or kind.
 * sign_relay_proof and relay_proof_ok both sign or verify the message built by
 * relay_proof_message, so the two sides agree byte for byte.
 */
#include "link/relay/relay_frames.h"

#include <algorithm>
#include <cstring>

#include <nettle/eddsa.h>

#include "base/bytes.h"
#include "link/relay/websocket.h"

namespace hoplark::link {
namespace {

// These values are the first byte of every frame on the wire, shared by encoder and decoder.
enum Tag : std::uint8_t { kProve = 1, kWelcome = 2, kSend = 3, kReceive = 4, kLimited = 5, kGone = 6, kReplaced = 7 };

// Twenty bytes: the text together with its terminating zero byte, which sits between the text and
// the exporter in the signed message.
constexpr std::string_view kProofContext{"hoplark relay proof\0", 20};

// Copies the first 32 bytes; callers check the span is long enough before calling.
RelayKey key_at(std::span<const std::uint8_t> b) {
  RelayKey k{};
  std::copy_n(b.begin(), k.size(), k.begin());
  return k;
}

}  // namespace

std::vector<std::uint8_t> write_relay_frame(const RelayFrame& frame) {
  // Sized once and filled in place (growing a vector piece by piece trips a
  // false bounds warning of g++ 12 at -O3).
  struct Writer {
    explicit Writer(std::size_t n) : out(n) {}
    // No bounds checks: each branch below allocates exactly the bytes it then writes.
    void byte(std::uint8_t b) { out[at++] = b; }
    void be16(std::uint16_t v) {
      store_be16(out.data() + at, v);
      at += 2;
    }
    void bytes(std::span<const std::uint8_t> b) {
      if (!b.empty()) std::memcpy(out.data() + at, b.data(), b.size());
      at += b.size();
    }
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
  };
  return std::visit(
      [](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, RelayProve>) {
          // 1 tag + 32 key + 64 signature = 97 bytes.
          Writer w(1 + 32 + kRelaySignatureSize);
          w.byte(kProve);
          w.bytes(f.key);
          w.bytes(f.signature);
          return std::move(w.out);
        } else if constexpr (std::is_same_v<T, RelayWelcome>) {
          Writer w(3);
          w.byte(kWelcome);
          // Big-endian: a max_datagram of 1200 is written as 02 04 B0.
          w.be16(f.max_datagram);
          return std::move(w.out);
        } else if constexpr (std::is_same_v<T, RelaySend> || std::is_same_v<T, RelayReceive>) {
          Writer w(1 + 32 + f.datagram.size());
          w.byte(std::is_same_v<T, RelaySend> ? kSend : kReceive);
          w.bytes(f.peer);
          w.bytes(f.datagram);
          return std::move(w.out);
        } else if constexpr (std::is_same_v<T, RelayLimited>) {
          // Tag, reason byte, then the 32-byte peer: 34 bytes.
          Writer w(2 + 32);
          w.byte(kLimited);
          w.byte(static_cast<std::uint8_t>(f.reason));
          w.bytes(f.peer);
          return std::move(w.out);
        } else if constexpr (std::is_same_v<T, RelayPeerGone>) {
          Writer w(1 + 32);
          w.byte(kGone);
          w.bytes(f.peer);
          return std::move(w.out);
        } else {
          // The only remaining alternative is RelayReplaced, a lone tag byte.
          Writer w(1);
          w.byte(kReplaced);
          return std::move(w.out);
        }
      },
      frame);
}

void append_relay_datagram(std::vector<std::uint8_t>& out, bool receive, const RelayKey& peer,
                           std::span<const std::uint8_t> datagram, std::optional<std::uint32_t> mask) {
  const std::uint8_t tag = receive ? kReceive : kSend;
  // The tag, key and datagram become one binary message without first being copied into a relay
  // frame of their own.
  append_websocket_frame(out, WsOpcode::Binary, {std::span(&tag, 1), peer, datagram}, mask);
}

Result<RelayFrame> read_relay_frame(std::span<const std::uint8_t> b) {
  if (b.empty()) return fail("a relay frame is empty");
  // The size cap comes before the tag is read, so an oversized frame of any kind is refused.
  if (b.size() > kRelayFrameMax) return fail("a relay frame is too large");
  auto body = b.subspan(1);
  switch (b[0]) {
    case kProve: {
      if (body.size() != 32 + kRelaySignatureSize) return fail("a relay proof of the wrong size");
      RelayProve p{key_at(body), {}};
      std::copy_n(body.begin() + 32, kRelaySignatureSize, p.signature.begin());
      return p;
    }
    case kWelcome: {
      if (body.size() != 2) return fail("a relay welcome of the wrong size");
      auto max = load_be16(body.data());
      // A zero size or one above kMaxUdpPayload is refused, so max_datagram() always stays within
      // 1..kMaxUdpPayload.
      if (max == 0 || max > kMaxUdpPayload) return fail("a relay welcome with a bad datagram size");
      return RelayWelcome{max};
    }
    case kSend:
    case kReceive: {
      // A body of exactly 32 bytes is a key with no datagram and is refused; the upper bound comes
      // from the size cap above.
      if (body.size() <= 32) return fail("a relay datagram frame without a datagram");
      std::vector<std::uint8_t> d(body.begin() + 32, body.end());
      if (b[0] == kSend) return RelaySend{key_at(body), std::move(d)};
      return RelayReceive{key_at(body), std::move(d)};
    }
    case kLimited: {
      if (body.size() != 1 + 32) return fail("a relay limit notice of the wrong size");
      // Reason bytes 1 to 3 match the RelayLimit values; anything else is refused before the cast.
      if (body[0] < 1 || body[0] > 3) return fail("a relay limit notice with an unknown reason");
      return RelayLimited{static_cast<RelayLimit>(body[0]), key_at(body.subspan(1))};
    }
    case kGone:
      if (body.size() != 32) return fail("a relay peer notice of the wrong size");
      return RelayPeerGone{key_at(body)};
    case kReplaced:
      if (!body.empty()) return fail("a relay takeover notice of the wrong size");
      return RelayReplaced{};
    default:
      return fail("a relay frame of an unknown kind");
  }
}

std::vector<std::uint8_t> relay_proof_message(std::span<const std::uint8_t> exporter, const RelayKey& key) {
  std::vector<std::uint8_t> m(kProofContext.size() + exporter.size() + key.size());
  std::memcpy(m.data(), kProofContext.data(), kProofContext.size());
  // An empty exporter adds no bytes, and memcpy is skipped for it.
  if (!exporter.empty()) std::memcpy(m.data() + kProofContext.size(), exporter.data(), exporter.size());
  std::memcpy(m.data() + kProofContext.size() + exporter.size(), key.data(), key.size());
  return m;
}

std::array<std::uint8_t, kRelaySignatureSize> sign_relay_proof(std::span<const std::uint8_t> exporter,
                                                               const Ed25519Seed& seed) {
  // The public key is derived from the seed, so the key inside the signed message is the signer's
  // own.
  auto pub = ed25519_public_key(seed);
  auto m = relay_proof_message(exporter, pub);
  return ed25519_sign(seed, pub, m);
}

bool relay_proof_ok(std::span<const std::uint8_t> exporter, const RelayProve& prove) {
  auto m = relay_proof_message(exporter, prove.key);
  // The verify call returns 1 only for a valid signature; every other result counts as a failed
  // proof.
  return ed25519_sha512_verify(prove.key.data(), m.size(), m.data(), prove.signature.data()) == 1;
}

std::string_view relay_limit_word(RelayLimit reason) {
  switch (reason) {
    case RelayLimit::Size:
      return "size";
    case RelayLimit::Rate:
      return "rate";
    case RelayLimit::Queue:
      return "queue";
  }
  // Reached only for a value outside the three named reasons.
  return "?";
}

}  // namespace hoplark::link
