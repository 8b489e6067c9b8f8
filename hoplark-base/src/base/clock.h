// Injectable clocks: the monotonic clock that time limits use, and the wall
// clock for time stamps and "seconds since 1970". Tests drive a ManualClock.
// A thread that serves a mailbox sleeps on the clock until a deadline or a
// wake, so a test clock decides what waiting means.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace hoplark {

using MonoTime = std::chrono::steady_clock::time_point;
// Time since 1970-01-01T00:00:00 UTC; negative for a clock set before then.
using WallTime = std::chrono::nanoseconds;

// What a mailbox's thread sleeps on: a wake sets `woken` under the lock and
// wakes every waiter, so a wake that comes before the wait is not lost.
class MailboxWaker {
 public:
  void wake();

 private:
  friend class Clock;
  friend class ManualClock;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime mono_now() const = 0;
  virtual WallTime wall_now() const = 0;

  // Returns when the waker is woken (consuming the wake) or once the clock
  // reads at or past the deadline; without a deadline only on a wake.
  virtual void wait_until(std::optional<MonoTime> deadline, MailboxWaker& waker) const;
  // The last step of every engine thread; nothing for the system clock.
  virtual void thread_ended() const {}

  // Seconds, or milliseconds, since 1970 on the wall clock, whole ones (0
  // for a clock set before then).
  std::uint64_t unix_seconds() const;
  std::uint64_t unix_millis() const;
};

// The system's clocks.
class SystemClock final : public Clock {
 public:
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override {
    return std::chrono::duration_cast<WallTime>(std::chrono::system_clock::now().time_since_epoch());
  }
};

// A clock that moves only when told; safe to read from several threads. A
// thread waiting on it for a deadline wakes when advance() reaches it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall = std::chrono::seconds(1'700'000'000)) : wall_(wall.count()) {}
  MonoTime mono_now() const override { return MonoTime(std::chrono::nanoseconds(mono_.load())); }
  WallTime wall_now() const override { return WallTime(wall_.load()); }
  void advance(std::chrono::nanoseconds d);
  void set_wall(WallTime w) { wall_ = w.count(); }

  void wait_until(std::optional<MonoTime> deadline, MailboxWaker& waker) const override;
  // How many threads wait on this clock now (tests wait for a sleeper).
  std::size_t waiting() const;

 private:
  std::atomic<std::int64_t> mono_{1'000'000'000'000};
  std::atomic<std::int64_t> wall_;
  mutable std::mutex waiters_mu_;
  mutable std::vector<MailboxWaker*> waiters_;
};

// The process's shared system clock.
std::shared_ptr<const Clock> system_clock();

}  // namespace hoplark
