// The bookkeeping that paces an asynchronous transform: the one picture
// waiting for the transform to ask for input, the pictures given and not yet
// back (held so their textures live while the transform works on them), and
// the counts that tell a late transform from a stalled one.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/clock.h"
#include "encoding/video_encoder.h"

namespace hoplark::host {

class AsyncFeed {
 public:
  static constexpr std::size_t kInFlightLimit = 16;

  struct Pending {
    Picture picture;
    bool key = false;
  };

  explicit AsyncFeed(std::int64_t sample_duration) : sample_duration_(sample_duration) {}

  // Into the pending slot; a picture already there is replaced, its key
  // request kept.
  void offer(Picture picture, bool key, MonoTime now);
  std::optional<Pending> take_pending();
  // A picture the transform would not take goes back, its wait unchanged.
  void put_back(Pending pending);
  bool has_pending() const { return pending_.has_value(); }

  // A picture given to the transform at `sample_time`; returns that time.
  std::int64_t fed(Picture picture, std::int64_t sample_time);
  // An output came back: the pictures up to its time are done, or the
  // oldest when its time is unknown.
  void output_taken(std::optional<std::int64_t> sample_time);
  // The sample time whose output the call waits for, if any.
  std::optional<std::int64_t> wait_target(std::int64_t sample_time);
  void note_wait(std::int64_t sample_time);
  bool holds_at_or_before(std::int64_t sample_time) const;
  // The stall text, when the transform takes or gives nothing for too long.
  std::optional<std::string> stall(MonoTime now) const;

  void need_input();
  void call_without_feeding();

  std::uint32_t input_credits() const { return input_credits_; }
  std::int64_t next_sample_time() const { return next_sample_time_; }
  std::size_t in_flight() const { return in_flight_.size(); }

 private:
  struct InFlight {
    std::int64_t sample_time = 0;
    Picture picture;
  };

  std::deque<InFlight> in_flight_;
  std::optional<MonoTime> pending_since_;
  std::optional<Pending> pending_;
  std::int64_t sample_duration_ = 0;
  std::int64_t next_sample_time_ = 0;
  std::uint64_t fed_since_output_ = 0;
  std::uint32_t input_credits_ = 0;
  std::uint32_t calls_without_feeding_ = 0;
  std::uint32_t late_in_a_row_ = 0;
  std::uint32_t late_waits_ = 0;
};

// a + b, held at the ends of the range instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace hoplark::host
