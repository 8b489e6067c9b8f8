// Ed25519 identity: the public key of a 32-byte seed, signatures made with
// it, and the key's text form.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace hoplark {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// RFC 8032 public key of a secret seed. Nothing of the seed's expansion is
// left behind: the stack the derivation used is overwritten before it
// returns, and its scratch on the heap is wiped when it is released.
Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);

// RFC 8032 signature of `message` by the seed's key, whose public half is
// `public_key`. Leaves no copy of the seed's expansion, as above.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, const Ed25519PublicKey& public_key,
                              std::span<const std::uint8_t> message);

// The key as 64 lower-case hexadecimal digits (how an endpoint id is written).
std::string key_text(const Ed25519PublicKey& key);

}  // namespace hoplark
