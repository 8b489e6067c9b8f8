// The send budget of one phone session: decides picture by picture whether a
// video frame goes to the phone now, and when the phone has fallen so far
// behind that the engine should stop producing pictures for a while.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <ratio>

#include "base/clock.h"

namespace hoplark::host {

// What the budget says about one picture.
struct SendVerdict {
  bool admitted = false;
  // The engine should be asked for a key frame.
  bool ask_keyframe = false;

  bool operator==(const SendVerdict&) const = default;
};

// Pure bookkeeping over bytes admitted, bytes the phone confirmed, the path's
// round-trip times and instants the caller passes in: no clock of its own, no
// waits, no allocation. Every count saturates instead of wrapping, so a
// misbehaving phone or a clock at its limits cannot make it admit on a wrapped
// number. Not thread-safe: the session keeps it under its status lock.
class SendBudget {
 public:
  using Duration = std::chrono::nanoseconds;

  // Pictures are refused above this many unconfirmed bytes (plus the rest of
  // the last key frame), and the measured hold budget never exceeds it.
  static constexpr std::uint64_t kAdmissionBytes = 300'000;
  // While skipping, a key frame goes only at or below this many bytes in
  // flight; it is also the smallest hold budget.
  static constexpr std::uint64_t kKeyFrameBytes = 80'000;

  // One encoded picture of `size` bytes (the whole frame as it will be written).
  SendVerdict try_send(std::uint64_t size, bool key, MonoTime now) noexcept;
  // Window and hold bookkeeping; true while a hold period is open afterwards.
  bool tick(MonoTime now) noexcept;
  // The byte count of one "got" message from the phone.
  void confirm(std::uint64_t n) noexcept;
  // One round-trip time of the path; a negative one counts as zero.
  template <class Rep, class Period>
  requires std::integral<Rep>
  void observe_rtt(std::chrono::duration<Rep, Period> rtt) noexcept;
  // The path changed: its old minimum says nothing about the new one.
  void forget_min_rtt() noexcept { min_rtt_.reset(); }
  // Closes an open hold period; the phone asked for a key frame or a new setting.
  void end_hold(MonoTime now) noexcept;
  // When the open hold period reaches one second; none while no hold is open.
  std::optional<MonoTime> hold_deadline() const noexcept;
  // The closed hold periods plus the open one so far.
  Duration total_held(MonoTime now) const noexcept;

  std::uint64_t in_flight() const noexcept;
  std::uint64_t skipped() const noexcept { return skipped_; }
  std::uint64_t holds() const noexcept { return holds_; }
  // Microseconds.
  std::optional<std::uint64_t> min_rtt() const noexcept { return min_rtt_; }
  // Bytes per second the phone confirmed over the last measuring window.
  std::optional<std::uint64_t> rate() const noexcept { return rate_; }
  bool skipping() const noexcept { return skipping_; }
  bool holding() const noexcept { return hold_start_.has_value(); }
  bool holds_suspended() const noexcept { return holds_suspended_; }
  std::uint64_t admission_limit() const noexcept;
  std::uint64_t hold_limit() const noexcept;

 private:
  std::uint64_t key_rest() const noexcept;
  std::uint64_t hold_budget() const noexcept;
  bool congested() const noexcept { return in_flight() > hold_limit(); }
  void observe_rtt_us(std::uint64_t us) noexcept;
  SendVerdict admit(std::uint64_t size, bool key) noexcept;
  SendVerdict refuse_quietly() noexcept;
  SendVerdict admission_check(std::uint64_t size, bool key, MonoTime now) noexcept;
  void close_hold(MonoTime now) noexcept;

  std::optional<std::uint64_t> rate_;
  // `confirmed_` when a picture was admitted with nothing in flight.
  std::optional<std::uint64_t> idle_mark_;
  std::optional<std::uint64_t> min_rtt_;
  Duration held_{0};
  std::optional<MonoTime> last_ask_;
  std::optional<MonoTime> hold_start_;
  std::optional<MonoTime> last_tick_;
  std::uint64_t sent_ = 0;
  std::uint64_t confirmed_ = 0;
  std::uint64_t skipped_ = 0;
  // `sent_` just after the key frame that sets the key allowance, and its size.
  std::uint64_t key_end_ = 0;
  std::uint64_t key_size_ = 0;
  std::uint64_t holds_ = 0;
  std::uint64_t busy_us_ = 0;
  std::uint64_t congested_us_ = 0;
  std::uint64_t window_confirmed_ = 0;
  bool skipping_ = false;
  bool holds_suspended_ = false;
  bool in_flight_at_tick_ = false;
  bool congested_at_tick_ = false;
};

template <class Rep, class Period>
requires std::integral<Rep>
void SendBudget::observe_rtt(std::chrono::duration<Rep, Period> rtt) noexcept {
  static_assert(Period::num > 0 && Period::num <= (std::intmax_t{1} << 40), "an unusual duration unit");
  __extension__ using U128 = unsigned __int128;
  if (rtt.count() <= 0) {
    observe_rtt_us(0);
    return;
  }
  // Whole microseconds, rounded down; 128 bits hold any 64-bit count times
  // the unit's numerator times a million.
  U128 us = U128(static_cast<std::uint64_t>(rtt.count())) * U128(Period::num) * 1'000'000u / U128(Period::den);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  observe_rtt_us(us > kMax ? kMax : static_cast<std::uint64_t>(us));
}

}  // namespace hoplark::host
