// Timing for the benchmarks: how many items a second a piece of work
// manages, measured long enough to be steady.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace bench {

// Keeps the optimiser from dropping the work: each round adds what it
// returns here.
inline std::size_t g_sink = 0;

// Runs `body` (one round of `items` items) for at least `min_time` after one
// round of warm-up; returns items per second.
inline double rate(std::size_t items, const std::function<std::size_t()>& body,
                   std::chrono::milliseconds min_time = std::chrono::milliseconds(1500)) {
  using Clock = std::chrono::steady_clock;
  g_sink += body();
  std::size_t rounds = 0;
  auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  do {
    g_sink += body();
    ++rounds;
    elapsed = Clock::now() - start;
  } while (elapsed < min_time);
  return static_cast<double>(rounds * items) / std::chrono::duration<double>(elapsed).count();
}

}  // namespace bench
