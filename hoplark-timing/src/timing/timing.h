// The timing rules of one stream, kept apart from the loops that use them:
// the frame rate with its idle caps, how long a failed capture is retried,
// re-sends of the last picture, a key frame asked of the encoder, and the
// pointer reports' follow-up. Each works only on the instants its caller
// passes in: nothing here reads a clock, sleeps, locks or allocates.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace hoplark::timing {

using Instant = MonoTime;
using Duration = std::chrono::nanoseconds;

// The time from a to b; zero when a is later than b.
constexpr Duration elapsed(Instant a, Instant b) {
  return b > a ? b - a : Duration::zero();
}
// Whole seconds of the time from a to b.
constexpr std::int64_t whole_seconds(Instant a, Instant b) {
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed(a, b)).count();
}

// The stream's frame rate: full while the phone is active, at most 10 frames
// a second after 4 s without activity and at most 2 after 45 s.
class FramePacer {
 public:
  static constexpr Duration kSlack = std::chrono::microseconds(2'500);

  // fps 0 paces at 1, anything above 60 at 60.
  FramePacer(std::uint32_t fps, Instant now);

  // An older instant than the one kept changes nothing.
  void note_activity(Instant at);
  std::uint32_t rate(Instant now) const;
  Duration interval(Instant now) const;
  // A new picture may go out 2.5 ms before a whole interval has passed.
  bool is_due(Instant now, std::optional<Instant> last_frame) const;

  std::uint32_t fps() const { return fps_; }
  Instant last_activity() const { return last_activity_; }

 private:
  Instant last_activity_;
  std::uint32_t fps_;
};

enum class RestartKind : std::uint8_t { Back, Denied, Failed };

struct RestartAnswer {
  enum class Kind : std::uint8_t { Clear, Retry, DeniedTooLong, GiveUp };
  Kind kind = Kind::Clear;
  Duration retry_in{0};  // for Retry

  friend bool operator==(const RestartAnswer&, const RestartAnswer&) = default;
};

// How long a failed capture is retried: refusals end the stream after 2 s
// unless they are expected (the capture follows the input desktop), any
// failure after 10 s.
class CaptureRestartPolicy {
 public:
  static constexpr Duration kRetryEvery = std::chrono::milliseconds(500);
  static constexpr std::int64_t kDeniedSeconds = 2;
  static constexpr std::int64_t kGiveUpSeconds = 10;

  void begin(Instant now);
  RestartAnswer step(RestartKind kind, Instant now);
  void expect_denials();

  std::optional<Instant> first_failure() const { return first_failure_; }
  std::optional<Instant> denied_since() const { return denied_since_; }
  bool denials_expected() const { return denials_expected_; }

 private:
  std::optional<Instant> first_failure_;
  std::optional<Instant> denied_since_;
  bool denials_expected_ = false;
};

// Re-sends of the last picture on a still screen: at most 8 after each new
// picture, more than 250 ms apart; while a key frame is wanted, any number,
// more than 120 ms apart.
class ResendLimiter {
 public:
  static constexpr std::uint32_t kMaxResends = 8;
  static constexpr Duration kGap = std::chrono::milliseconds(250);
  static constexpr Duration kKeyGap = std::chrono::milliseconds(120);

  struct Grant {
    bool as_key = false;
    friend bool operator==(const Grant&, const Grant&) = default;
  };

  void sent(Instant now);
  void reset();
  std::optional<Grant> allow(Instant now);

  // Set and cleared by the video loop itself.
  bool keyframe_wanted = false;

  std::optional<Instant> anchor() const { return anchor_; }
  std::uint32_t count() const { return count_; }

 private:
  std::optional<Instant> anchor_;
  std::uint32_t count_ = 0;
};

// A key frame asked of the encoder and the outputs since that did not bring
// one; the video loop counts and acts on them.
struct KeyframeWatch {
  bool waiting = false;
  std::uint32_t frames = 0;

  void ask();
};

struct FollowUpAnswer {
  enum class Kind : std::uint8_t { AlreadyPlanned, ReportNow, FollowUpAt };
  Kind kind = Kind::ReportNow;
  Instant at{};  // for FollowUpAt

  friend bool operator==(const FollowUpAnswer&, const FollowUpAnswer&) = default;
};

// Pointer reports at most about every 33 ms, with one trailing report after
// a burst of moves.
class FollowUpWindow {
 public:
  static constexpr Duration kWindow = std::chrono::milliseconds(33);

  void reported(Instant now);
  FollowUpAnswer poll(Instant now);

 private:
  std::optional<Instant> last_;
  std::optional<Instant> planned_;
};

}  // namespace hoplark::timing
