// Ed25519 identity: the public key of a 32-byte seed, and its text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace hoplark {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// RFC 8032 public key of a secret seed. The stack that the derivation used,
// which held the seed's expansion, is overwritten before it returns.
Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);

// The key as 64 lower-case hexadecimal digits (how an endpoint id is written).
std::string key_text(const Ed25519PublicKey& key);

}  // namespace hoplark
