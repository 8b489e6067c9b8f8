// The system's cryptographic random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace hoplark {

// Fills `out` from the operating system's cryptographic generator
// (getrandom on Linux; ProcessPrng, else BCryptGenRandom, on Windows).
Result<void> fill_random(std::span<std::uint8_t> out);

template <std::size_t N>
Result<std::array<std::uint8_t, N>> random_bytes() {
  std::array<std::uint8_t, N> out{};
  if (auto r = fill_random(out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace hoplark
