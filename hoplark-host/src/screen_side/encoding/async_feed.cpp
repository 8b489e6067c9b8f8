/*
 * Keeps the pacing state of an asynchronous transform: offer and put_back fill one pending slot,
 * fed moves a picture from there into the in-flight list at its sample time, and output_taken
 * retires in-flight pictures. wait_target and note_wait count calls whose own picture was still in
 * flight, and stall reads the counters to tell a late transform from a stalled one.
 */
#include "encoding/async_feed.h"

#include <limits>

#include <fmt/format.h>

namespace hoplark::host {

namespace {

// After three calls in a row whose picture was still in flight, a call waits for an earlier
// picture's output instead; every thirtieth such wait is for its own again.
constexpr std::uint32_t kLateInARow = 3;
constexpr std::uint32_t kOwnWaitEvery = 30;
constexpr std::uint64_t kOutputlessLimit = 16;
constexpr std::uint32_t kCallsBeforeStall = 3;
constexpr auto kStallAfter = std::chrono::seconds(2);

// Counts stop at the largest value instead of wrapping to zero.
void bump(std::uint32_t& n) {
  if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
}

}  // namespace

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // On overflow the sign of b picks the end: max plus 1 gives max.
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// A replacing offer keeps pending_since_, so the stall clock runs from when the slot first filled.
void AsyncFeed::offer(Picture picture, bool key, MonoTime now) {
  if (pending_) {
    pending_->picture = std::move(picture);
    pending_->key = pending_->key || key;
    return;
  }
  pending_ = Pending{std::move(picture), key};
  pending_since_ = now;
}

std::optional<AsyncFeed::Pending> AsyncFeed::take_pending() {
  auto taken = std::move(pending_);
  // Moving out of the optional leaves it engaged, so it is reset for has_pending to turn false.
  pending_.reset();
  return taken;
}

void AsyncFeed::put_back(Pending pending) {
  pending_ = std::move(pending);
}

std::int64_t AsyncFeed::fed(Picture picture, std::int64_t sample_time) {
  if (input_credits_ > 0) --input_credits_;
  next_sample_time_ = saturating_add(next_sample_time_, sample_duration_);
  pending_since_.reset();
  calls_without_feeding_ = 0;
  ++fed_since_output_;
  in_flight_.push_back({sample_time, std::move(picture)});
  // Past 16 pictures the oldest is let go even without its output.
  if (in_flight_.size() > kInFlightLimit) in_flight_.pop_front();
  return sample_time;
}

void AsyncFeed::output_taken(std::optional<std::int64_t> sample_time) {
  fed_since_output_ = 0;
  if (!sample_time) {
    if (!in_flight_.empty()) in_flight_.pop_front();
    return;
  }
  std::erase_if(in_flight_, [t = *sample_time](const InFlight& f) { return f.sample_time <= t; });
}

// After three late calls, the 30th, 60th and so on late wait targets its own time; any other gives
// the newest in-flight time below it, or nothing when none is older.
std::optional<std::int64_t> AsyncFeed::wait_target(std::int64_t sample_time) {
  if (late_in_a_row_ < kLateInARow) return sample_time;
  bump(late_waits_);
  if (late_waits_ % kOwnWaitEvery == 0) return sample_time;
  std::optional<std::int64_t> previous;
  for (const auto& f : in_flight_) {
    if (f.sample_time < sample_time && (!previous || f.sample_time > *previous)) previous = f.sample_time;
  }
  return previous;
}

bool AsyncFeed::holds_at_or_before(std::int64_t sample_time) const {
  for (const auto& f : in_flight_) {
    if (f.sample_time <= sample_time) return true;
  }
  return false;
}

void AsyncFeed::note_wait(std::int64_t sample_time) {
  // A picture at or before the time still in flight after the wait marks the call late; otherwise
  // both counts start over.
  if (holds_at_or_before(sample_time)) {
    bump(late_in_a_row_);
  } else {
    late_in_a_row_ = 0;
    late_waits_ = 0;
  }
}

std::optional<std::string> AsyncFeed::stall(MonoTime now) const {
  // Needs a pending picture held 2 s or more across at least three calls, or else 16 pictures
  // taken with no output.
  if (pending_ && pending_since_ && calls_without_feeding_ >= kCallsBeforeStall) {
    auto waited = now - *pending_since_;
    if (std::chrono::duration_cast<std::chrono::seconds>(waited) >= kStallAfter) {
      return fmt::format("the encoder took no picture for {} ms ({} calls in a row)",
                         std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), calls_without_feeding_);
    }
  }
  if (fed_since_output_ >= kOutputlessLimit)
    return fmt::format("the encoder took {} pictures and gave none back", fed_since_output_);
  return std::nullopt;
}

void AsyncFeed::need_input() {
  bump(input_credits_);
}

void AsyncFeed::call_without_feeding() {
  bump(calls_without_feeding_);
}

}  // namespace hoplark::host
