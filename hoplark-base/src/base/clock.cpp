/*
 * Implements a mailbox thread's sleep on a clock, the manual test clock's advance and waiter list,
 * and whole-unit wall readings. A wake sets a flag under the waker's lock and each wait consumes
 * that flag before returning, so a wake that comes before the wait still ends it.
 */
#include "base/clock.h"

#include <algorithm>

namespace hoplark {

void MailboxWaker::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void Clock::wait_until(std::optional<MonoTime> deadline, MailboxWaker& waker) const {
  std::unique_lock lock(waker.mu_);
  for (;;) {
    if (waker.woken_) {
      waker.woken_ = false;
      return;
    }
    if (!deadline) {
      waker.cv_.wait(lock);
      continue;
    }
    auto now = mono_now();
    if (now >= *deadline) return;
    // The condition variable waits on the system's monotonic clock; this
    // clock may be another, so the time left is taken from it.
    waker.cv_.wait_for(lock, *deadline - now);
  }
}

// The manual wait rechecks its deadline only when notified, so every registered waker is notified
// after the time moves.
void ManualClock::advance(std::chrono::nanoseconds d) {
  mono_ += d.count();
  wall_ += d.count();
  std::lock_guard lock(waiters_mu_);
  for (auto* w : waiters_) {
    // Taking the waker's lock orders this notice after the waiter's check.
    std::lock_guard wl(w->mu_);
    w->cv_.notify_all();
  }
}

void ManualClock::wait_until(std::optional<MonoTime> deadline, MailboxWaker& waker) const {
  {
    // Registering before waiting lets advance() find this waker and lets waiting() count it.
    std::lock_guard lock(waiters_mu_);
    waiters_.push_back(&waker);
  }
  {
    std::unique_lock lock(waker.mu_);
    // The predicate reads this manual clock, so the wait ends only on a wake or on an advance that
    // reaches the deadline.
    waker.cv_.wait(lock, [&] { return waker.woken_ || (deadline && mono_now() >= *deadline); });
    waker.woken_ = false;
  }
  std::lock_guard lock(waiters_mu_);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waker));
}

std::size_t ManualClock::waiting() const {
  std::lock_guard lock(waiters_mu_);
  return waiters_.size();
}

namespace {

template <class Unit>
std::uint64_t whole_since_1970(WallTime w) {
  // A wall time before 1970 reads as 0 instead of wrapping to a huge unsigned value.
  if (w.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(w).count());
}

}  // namespace

std::uint64_t Clock::unix_seconds() const {
  return whole_since_1970<std::chrono::seconds>(wall_now());
}

std::uint64_t Clock::unix_millis() const {
  return whole_since_1970<std::chrono::milliseconds>(wall_now());
}

std::shared_ptr<const Clock> system_clock() {
  static auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace hoplark
