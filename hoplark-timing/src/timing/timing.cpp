/*
 * Timing decisions for one stream, made purely from instants the caller passes in: a frame rate
 * capped by idle time, a budget for retrying a failed capture, a limit on re-sending the last
 * picture, a pending key-frame request, and a throttle for pointer reports. Each class keeps only
 * its own optional instants and counters; no state is shared between them. ResendLimiter grants
 * nothing until sent() has set an anchor. CaptureRestartPolicy::step starts its own budget when
 * begin() was not called.
 */
#include "timing/timing.h"

#include <algorithm>

namespace hoplark::timing {

FramePacer::FramePacer(std::uint32_t fps, Instant now)
    : last_activity_(now), fps_(std::clamp<std::uint32_t>(fps, 1, 60)) {}

void FramePacer::note_activity(Instant at) {
  // An older instant is ignored, so a late report cannot make the stream look idle for longer.
  last_activity_ = std::max(last_activity_, at);
}

std::uint32_t FramePacer::rate(Instant now) const {
  // Whole seconds truncate, so 3.999 s idle counts as 3 and keeps the full rate; a now before the
  // activity counts as 0.
  auto idle = whole_seconds(last_activity_, now);
  if (idle < 4) return fps_;
  if (idle < 45) return std::min<std::uint32_t>(fps_, 10);
  return std::min<std::uint32_t>(fps_, 2);
}

Duration FramePacer::interval(Instant now) const {
  // Integer division truncates: 30 fps gives 33,333,333 ns.
  return Duration(1'000'000'000 / rate(now));
}

bool FramePacer::is_due(Instant now, std::optional<Instant> last_frame) const {
  if (!last_frame) return true;
  // At 60 fps a frame is due after 16,666,666 − 2,500,000 = 14,166,666 ns; a last frame in the
  // future gives zero elapsed, so it is not due.
  return elapsed(*last_frame, now) >= interval(now) - kSlack;
}

void CaptureRestartPolicy::begin(Instant now) {
  first_failure_ = now;
  // With refusals expected there is no refusal clock; otherwise it starts at the first failure,
  // whatever its kind.
  if (denials_expected_) {
    denied_since_.reset();
  } else {
    denied_since_ = now;
  }
}

RestartAnswer CaptureRestartPolicy::step(RestartKind kind, Instant now) {
  // A step without begin() starts the budget at its own instant.
  if (!first_failure_) begin(now);
  if (kind == RestartKind::Back) {
    first_failure_.reset();
    denied_since_.reset();
    return {RestartAnswer::Kind::Clear};
  }
  if (kind == RestartKind::Denied && denials_expected_) {
    denied_since_.reset();
  } else if (kind == RestartKind::Denied) {
    if (!denied_since_) denied_since_ = now;
    // DeniedTooLong leaves the state unchanged, so asking again gives the same answer.
    if (whole_seconds(*denied_since_, now) >= kDeniedSeconds) return {RestartAnswer::Kind::DeniedTooLong};
  } else {
    // Any failure that is not a refusal resets the refusal clock.
    denied_since_.reset();
  }
  // Retries go on until 10 whole seconds after the first failure.
  if (whole_seconds(*first_failure_, now) < kGiveUpSeconds) return {RestartAnswer::Kind::Retry, kRetryEvery};
  return {RestartAnswer::Kind::GiveUp};
}

void CaptureRestartPolicy::expect_denials() {
  first_failure_.reset();
  denied_since_.reset();
  denials_expected_ = true;
}

void ResendLimiter::sent(Instant now) {
  // A new picture re-anchors the gap and restarts the count.
  anchor_ = now;
  count_ = 0;
}

void ResendLimiter::reset() {
  anchor_.reset();
  count_ = 0;
  keyframe_wanted = false;
}

std::optional<ResendLimiter::Grant> ResendLimiter::allow(Instant now) {
  if (!anchor_) return std::nullopt;
  // The count limits only ordinary re-sends.
  if (!keyframe_wanted && count_ >= kMaxResends) return std::nullopt;
  auto gap = keyframe_wanted ? kKeyGap : kGap;
  // The gap must be strictly exceeded: exactly 250 ms is refused.
  if (elapsed(*anchor_, now) <= gap) return std::nullopt;
  anchor_ = now;
  // A key-frame grant resets the count, so up to 8 ordinary re-sends follow once the wish clears.
  count_ = keyframe_wanted ? 0 : count_ + 1;
  return Grant{keyframe_wanted};
}

void KeyframeWatch::ask() {
  // Asking again while already waiting keeps the frame count.
  if (waiting) return;
  waiting = true;
  frames = 0;
}

void FollowUpWindow::reported(Instant now) {
  last_ = now;
  planned_.reset();
}

FollowUpAnswer FollowUpWindow::poll(Instant now) {
  // A plan stays in force until 33 ms past the planned instant: for a report at t0, that is
  // through t0 + 66 ms.
  if (planned_ && now <= *planned_ + kWindow) return {FollowUpAnswer::Kind::AlreadyPlanned};
  planned_.reset();
  if (!last_ || elapsed(*last_, now) >= kWindow) return {FollowUpAnswer::Kind::ReportNow};
  // The follow-up is set for the moment the window after the last report closes.
  planned_ = *last_ + kWindow;
  return {FollowUpAnswer::Kind::FollowUpAt, *planned_};
}

}  // namespace hoplark::timing
