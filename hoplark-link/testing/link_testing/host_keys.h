// Host keys that tests tell apart by one byte: the seed is that byte 32 times.
#pragma once

#include <cstdint>

#include "base/ed25519.h"
#include "link/identity/host_key.h"

namespace hoplark::link::link_testing {

inline HostKey key_of(std::uint8_t fill) {
  Ed25519Seed seed{};
  seed.fill(fill);
  return HostKey(seed);
}

// A key's public half: its endpoint id, and its name on a relay.
inline Ed25519PublicKey id_of(const HostKey& key) {
  return ed25519_public_key(key.seed());
}

}  // namespace hoplark::link::link_testing
