// SipHash-2-4: a fast hash keyed with a 128-bit secret. Whoever does not
// know the key cannot tell which inputs share a value, or a table slot, so
// a table indexed by it cannot be filled with chosen collisions from
// outside.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace hoplark::relay {

using SipKey = std::array<std::uint8_t, 16>;

std::uint64_t siphash24(const SipKey& key, std::span<const std::uint8_t> data);

}  // namespace hoplark::relay
