// Timing for the benchmarks: how many items a second a piece of work
// manages, measured long enough to be steady; the steady clock as a number,
// and as a stamp that travels inside what is measured, and the seconds since
// a start; processor time, a thread's or the process's; and percentiles of
// the samples taken.
#pragma once

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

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

// Nanoseconds on the steady clock.
inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes the steady clock's nanoseconds into the first eight bytes of
// `bytes`, for the receiver's age_ms.
inline void stamp(std::span<std::uint8_t> bytes) {
  auto t = now_ns();
  std::memcpy(bytes.data(), &t, sizeof t);
}

// Milliseconds since `bytes` were stamped.
inline double age_ms(std::span<const std::uint8_t> bytes) {
  std::int64_t t = 0;
  std::memcpy(&t, bytes.data(), sizeof t);
  return static_cast<double>(now_ns() - t) / 1e6;
}

// Seconds on the steady clock since `start`.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The processor time used so far on `clock`, in nanoseconds: the calling
// thread's by default, the process's with CLOCK_PROCESS_CPUTIME_ID, or
// another thread's through thread_clock; 0 when the clock cannot be read.
inline std::int64_t cpu_ns(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The processor-time clock of `thread` (the calling one by default), for
// cpu_ns to read from any thread.
inline clockid_t thread_clock(pthread_t thread = pthread_self()) {
  clockid_t clock{};
  pthread_getcpuclockid(thread, &clock);
  return clock;
}

// The sample `percent` hundredths of the way up the sorted samples (the
// largest for 100); 0 when there are none.
inline double percentile(std::vector<double> samples, int percent) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * static_cast<std::size_t>(percent) / 100)];
}

}  // namespace bench
