// Injectable clocks: the monotonic clock that time limits use, and the wall
// clock for time stamps and "seconds since 1970". Tests drive a ManualClock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace hoplark {

using MonoTime = std::chrono::steady_clock::time_point;
// Time since 1970-01-01T00:00:00 UTC; negative for a clock set before then.
using WallTime = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime mono_now() const = 0;
  virtual WallTime wall_now() const = 0;

  // Seconds since 1970 on the wall clock (0 for a clock set before then).
  std::uint64_t unix_seconds() const;
};

// The system's clocks.
class SystemClock final : public Clock {
 public:
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override {
    return std::chrono::duration_cast<WallTime>(std::chrono::system_clock::now().time_since_epoch());
  }
};

// A clock that moves only when told; safe to read from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall = std::chrono::seconds(1'700'000'000)) : wall_(wall.count()) {}
  MonoTime mono_now() const override { return MonoTime(std::chrono::nanoseconds(mono_.load())); }
  WallTime wall_now() const override { return WallTime(wall_.load()); }
  void advance(std::chrono::nanoseconds d) {
    mono_ += d.count();
    wall_ += d.count();
  }
  void set_wall(WallTime w) { wall_ = w.count(); }

 private:
  std::atomic<std::int64_t> mono_{1'000'000'000'000};
  std::atomic<std::int64_t> wall_;
};

// The process's shared system clock.
std::shared_ptr<const Clock> system_clock();

}  // namespace hoplark
