// The real-Windows kit's waits toward a deadline: what is left of it, as a
// Windows wait takes a time.
#pragma once

#include <chrono>
#include <cstdint>

namespace hoplark::host::host_testing {

// The milliseconds from `now` until `deadline`, from one reading of the
// clock: a deadline that passes between two readings would give a negative
// count, which a wait's unsigned milliseconds take as nearly for ever. 0 once
// the deadline has passed, rounded up before it so that a wait never ends
// early, and below 0xFFFFFFFF, which a wait takes as no limit at all.
constexpr std::uint32_t wait_milliseconds_left(std::chrono::steady_clock::time_point deadline,
                                               std::chrono::steady_clock::time_point now) {
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  constexpr std::uint32_t kLongest = 0xFFFFFFFEu;
  return left >= kLongest ? kLongest : static_cast<std::uint32_t>(left);
}

}  // namespace hoplark::host::host_testing
