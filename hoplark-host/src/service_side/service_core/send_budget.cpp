#include "service_core/send_budget.h"

#include <algorithm>
#include <type_traits>

namespace hoplark::host {
namespace {

__extension__ using U128 = unsigned __int128;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMicrosPerSecond = 1'000'000;
// The link may hold this much more than the minimum round trip's worth of
// bytes before the phone counts as falling behind.
constexpr std::uint64_t kHoldSlackUs = 500'000;
// Asking the engine for key frames faster than this only makes more bytes.
constexpr auto kAskSpacing = std::chrono::milliseconds(250);
constexpr auto kLongestHold = std::chrono::seconds(1);

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return b > kMaxU64 - a ? kMaxU64 : a + b;
}
std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// Time from `since` to `now`: zero when `since` is not earlier, the largest
// duration when the span does not fit.
SendBudget::Duration elapsed(MonoTime since, MonoTime now) {
  auto a = since.time_since_epoch().count();
  auto b = now.time_since_epoch().count();
  if (b <= a) return SendBudget::Duration(0);
  // Two's complement subtraction of the readings cannot wrap in 64 unsigned bits.
  std::uint64_t span = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
  using Rep = SendBudget::Duration::rep;
  constexpr auto kMaxRep = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  static_assert(std::is_same_v<MonoTime::duration, SendBudget::Duration>);
  return SendBudget::Duration(span > kMaxRep ? std::numeric_limits<Rep>::max() : static_cast<Rep>(span));
}

std::uint64_t whole_micros(SendBudget::Duration d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1000;
}

SendBudget::Duration add_sat(SendBudget::Duration a, SendBudget::Duration b) {
  return b > SendBudget::Duration::max() - a ? SendBudget::Duration::max() : a + b;
}

}  // namespace

std::uint64_t SendBudget::in_flight() const noexcept {
  return sub_floor(sent_, confirmed_);
}

std::uint64_t SendBudget::key_rest() const noexcept {
  return std::min(sub_floor(key_end_, confirmed_), key_size_);
}

std::uint64_t SendBudget::admission_limit() const noexcept {
  return add_sat(kAdmissionBytes, key_rest());
}

std::uint64_t SendBudget::hold_budget() const noexcept {
  if (!rate_ || !min_rtt_) return kAdmissionBytes;
  // What the link carries in the minimum round trip plus the slack. A product
  // whose quotient would not fit 64 bits is far above the cap anyway.
  U128 product = U128(add_sat(*min_rtt_, kHoldSlackUs)) * U128(*rate_);
  U128 bytes = product / kMicrosPerSecond;
  if (bytes < kKeyFrameBytes) return kKeyFrameBytes;
  if (bytes > kAdmissionBytes) return kAdmissionBytes;
  return static_cast<std::uint64_t>(bytes);
}

std::uint64_t SendBudget::hold_limit() const noexcept {
  return add_sat(hold_budget(), key_rest());
}

void SendBudget::confirm(std::uint64_t n) noexcept {
  confirmed_ = std::max(confirmed_, std::min(n, sent_));
}

void SendBudget::observe_rtt_us(std::uint64_t us) noexcept {
  min_rtt_ = min_rtt_ ? std::min(*min_rtt_, us) : us;
}

void SendBudget::close_hold(MonoTime now) noexcept {
  if (!hold_start_) return;
  held_ = add_sat(held_, elapsed(*hold_start_, now));
  hold_start_.reset();
}

SendVerdict SendBudget::admit(std::uint64_t size, bool key) noexcept {
  if (sent_ == confirmed_) idle_mark_ = confirmed_;
  // A smaller key frame leaves the allowance of a larger one still in flight.
  if (key && size >= key_rest()) {
    key_end_ = add_sat(sent_, size);
    key_size_ = size;
  }
  sent_ = add_sat(sent_, size);
  skipping_ = false;
  holds_suspended_ = false;
  return {.admitted = true, .ask_keyframe = false};
}

SendVerdict SendBudget::refuse_quietly() noexcept {
  skipping_ = true;
  skipped_ = add_sat(skipped_, 1);
  return {.admitted = false, .ask_keyframe = false};
}

SendVerdict SendBudget::admission_check(std::uint64_t size, bool key, MonoTime now) noexcept {
  if (in_flight() <= admission_limit()) return admit(size, key);
  skipping_ = true;
  skipped_ = add_sat(skipped_, 1);
  last_ask_ = now;
  return {.admitted = false, .ask_keyframe = true};
}

SendVerdict SendBudget::try_send(std::uint64_t size, bool key, MonoTime now) noexcept {
  if (hold_start_) {
    // Deltas still coming during a hold were made before the engine heard of
    // it; refusing them would start skipping and cost a key frame.
    if (!key) return admit(size, key);
    close_hold(now);
    holds_suspended_ = true;
    if (!skipping_) return admission_check(size, key, now);
    return in_flight() <= kKeyFrameBytes ? admit(size, key) : refuse_quietly();
  }
  if (!skipping_) return admission_check(size, key, now);
  if (in_flight() > kKeyFrameBytes) return refuse_quietly();
  if (key) return admit(size, key);
  // Only a key frame ends skipping; a delta here would refer to a lost picture.
  skipped_ = add_sat(skipped_, 1);
  bool ask = !last_ask_ || elapsed(*last_ask_, now) >= kAskSpacing;
  if (ask) last_ask_ = now;
  return {.admitted = false, .ask_keyframe = ask};
}

bool SendBudget::tick(MonoTime now) noexcept {
  bool measure = true;
  if (idle_mark_) {
    // Bytes confirmed after an idle pause would count the pause's quiet link
    // as busy time: leave them out of the rate, and this tick's time too.
    if (confirmed_ > *idle_mark_) {
      window_confirmed_ = add_sat(window_confirmed_, confirmed_ - *idle_mark_);
      idle_mark_.reset();
    }
    measure = false;
  }
  if (measure) {
    if (last_tick_ && *last_tick_ <= now && in_flight_at_tick_) {
      std::uint64_t dt = whole_micros(elapsed(*last_tick_, now));
      busy_us_ = add_sat(busy_us_, dt);
      if (congested_at_tick_) congested_us_ = add_sat(congested_us_, dt);
    }
    if (busy_us_ >= kMicrosPerSecond) {
      U128 bytes = U128(sub_floor(confirmed_, window_confirmed_)) * kMicrosPerSecond;
      auto measured = static_cast<std::uint64_t>(bytes / busy_us_);
      // The rate rises at once; it falls only after a window that was
      // congested for at least half its busy time, so a phone that simply had
      // less to confirm does not shrink the budget.
      if (!rate_ || *rate_ < measured || U128(congested_us_) * 2 >= busy_us_) rate_ = measured;
      if (confirmed_ > window_confirmed_) {
        busy_us_ = 0;
        congested_us_ = 0;
        window_confirmed_ = confirmed_;
      }
    }
  }

  bool verdict = false;
  if (skipping_ || holds_suspended_) {
    close_hold(now);
  } else if (!hold_start_) {
    if (congested()) {
      hold_start_ = now;
      holds_ = add_sat(holds_, 1);
      verdict = true;
    }
  } else if (!congested()) {
    close_hold(now);
  } else if (elapsed(*hold_start_, now) < kLongestHold) {
    verdict = true;
  } else {
    close_hold(now);
    holds_suspended_ = true;
  }

  last_tick_ = now;
  in_flight_at_tick_ = sent_ > confirmed_;
  congested_at_tick_ = verdict || skipping_ || congested();
  return verdict;
}

void SendBudget::end_hold(MonoTime now) noexcept {
  if (!hold_start_) return;
  close_hold(now);
  holds_suspended_ = true;
}

std::optional<MonoTime> SendBudget::hold_deadline() const noexcept {
  if (!hold_start_) return std::nullopt;
  auto start = hold_start_->time_since_epoch();
  if (start > Duration::max() - Duration(kLongestHold)) return *hold_start_;
  return *hold_start_ + Duration(kLongestHold);
}

SendBudget::Duration SendBudget::total_held(MonoTime now) const noexcept {
  return hold_start_ ? add_sat(held_, elapsed(*hold_start_, now)) : held_;
}

}  // namespace hoplark::host
