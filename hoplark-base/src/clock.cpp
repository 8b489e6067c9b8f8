/*
 * Derives whole Unix seconds from any Clock's wall time and hands out one shared SystemClock.
 */
#include "clock.h"

namespace hoplark {

std::uint64_t Clock::unix_seconds() const {
  auto w = wall_now();
  if (w.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(w).count());
}

std::shared_ptr<const Clock> system_clock() {
  // Created on the first call, and every caller shares it.
  static auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace hoplark
