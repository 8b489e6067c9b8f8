/*
 * Decides each loop turn whether the window animates, presents once or sleeps, and computes its
 * DPI scale, its position and its draggable band. next_frame_wait checks its cases in a fixed
 * order, so a minimised window always sleeps and a press still fading in or out animates even with
 * animations off. place_window centres the card rather than the whole window, using the same scale
 * that sets the window's size.
 */
#include "window_shell/pacing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "draw/color.h"
#include "scene/layout.h"

namespace hoplark::setup {

namespace {

constexpr SceneTime kPressRisingMs = 60, kPressFallingMs = 280;
constexpr SceneTime kEntrancesMs = 2600;
// About 33.3 ms, so ambient frames run at 30 per second.
constexpr SceneTime kAmbientMs = 1000.0 / 30.0;
constexpr std::uint32_t kMinimisedMs = 250;

// ⌊v⌋ as the conversion to a 32-bit integer does it: toward zero, saturating.
int truncate_saturating(double v) {
  if (std::isnan(v)) return 0;
  // Values at or past the int range pin to its ends instead of overflowing the cast.
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace

FrameWait next_frame_wait(const App& app, bool minimised, SceneTime now) {
  using Kind = FrameWait::Kind;
  if (minimised) return {Kind::Wait, kMinimisedMs};
  for (const auto& r : app.scene.press) {
    if (now - r.changed_at < (r.down ? kPressRisingMs : kPressFallingMs)) return {Kind::Animate, 0};
  }
  // With animations off, a frame is drawn only when one is pending; FrameWait{} waits without
  // limit until a message arrives.
  if (!app.scene.animations) return app.needs_redraw ? FrameWait{Kind::PresentNow, 0} : FrameWait{};
  if (now - app.scene.shown_at < kEntrancesMs) return {Kind::Animate, 0};
  auto state = app.scene.model.state;
  if (state == SetupState::Installing || state == SetupState::Done) return {Kind::Animate, 0};
  const SceneTime elapsed = now - app.last_frame_at;
  if (elapsed >= kAmbientMs || app.needs_redraw) return {Kind::PresentNow, 0};
  // Sleeps until the next ambient frame is due, rounded up and at least 1 ms: with 10 ms elapsed
  // it waits ceil(23.33) = 24 ms.
  return {Kind::Wait, static_cast<std::uint32_t>(std::max(1.0, std::ceil(kAmbientMs - elapsed)))};
}

float scale_for_dpi(std::uint32_t dpi) {
  // 144 DPI gives 1.5; 72 gives 1.0 and 600 gives 5.0.
  return static_cast<float>(std::clamp<std::uint32_t>(dpi, 96, 480)) / 96.0f;
}

WindowPlacement place_window(const ScreenRect& work, float scale) {
  const double s = scale;
  // Widening to long long keeps right minus left and the sums below from overflowing int before
  // the result is clamped back.
  const long long work_width = static_cast<long long>(work.right) - work.left;
  const long long work_height = static_cast<long long>(work.bottom) - work.top;
  const long long x =
      work.left + (work_width - truncate_saturating(kCardWidth * s)) / 2 - truncate_saturating(kCardX * s);
  const long long y =
      work.top + (work_height - truncate_saturating(kCardHeight * s)) / 2 - truncate_saturating(kCardY * s);
  auto clamp_int = [](long long v) {
    return static_cast<int>(std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  return {clamp_int(x), clamp_int(y), look::round_to_i32(kWindowWidth * s), look::round_to_i32(kWindowHeight * s)};
}

bool in_caption(float x, float y) {
  // Coordinates are unscaled window units: (530, 60) lies on the close square and gives false,
  // while (100, 50) gives true.
  const bool band = 44 <= x && x < 564 && 32 <= y && y < 96;
  const bool close = 514 <= x && x < 552 && 44 <= y && y < 82;
  return band && !close;
}

}  // namespace hoplark::setup
