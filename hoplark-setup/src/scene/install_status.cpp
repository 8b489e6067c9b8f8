/*
 * Keeps a Scene in step with each new SetupModel and works out how far the progress bar has eased.
 * On a change of state, update saves the old screen as `previous` for the cross-fade and clears
 * hover, press and the old title. On the same screen it retargets the progress bar when the
 * install phase moves, and lets a held primary button rise once starting ends. shown_progress
 * reads the progress_from, progress_to and progress_since fields that update writes, so update
 * must run before a frame is drawn from the new model.
 */
#include "scene/install_status.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "button/button.h"
#include "draw/easing.h"
#include "scene/texts.h"

namespace hoplark::setup {

namespace {

constexpr std::array<float, 5> kProgressTargets = {0.08f, 0.22f, 0.48f, 0.78f, 0.92f};
constexpr look::CubicBezier kProgressCurve{0.2, 0.8, 0.2, 1};
constexpr double kProgressMs = 900;

}  // namespace

// Phases past the table's end clamp to its last entry: a phase whose index is 7 reads
// kProgressTargets[4], 0.92.
float progress_target(InstallPhase phase) {
  return kProgressTargets[std::min<std::size_t>(static_cast<std::size_t>(phase), kProgressTargets.size() - 1)];
}

float InstallStatus::shown_progress(const Scene& scene, SceneTime now) {
  // Without animations the bar jumps straight to its target.
  if (!scene.animations) return scene.progress_to;
  double e = look::ease_over(kProgressCurve, now, scene.progress_since, kProgressMs);
  return static_cast<float>(scene.progress_from + e * (scene.progress_to - scene.progress_from));
}

void InstallStatus::update(Scene& scene, const SetupModel& model, const std::optional<std::string>& log_display,
                           SceneTime now) {
  // A copy rather than a reference, because scene.model is overwritten below while the comparisons
  // still need the previous values.
  const SetupModel old = scene.model;
  if (model.state != old.state) {
    SceneSnapshot left{scene.log_display, scene.model};
    scene.log_display = log_display;
    scene.model = model;
    if (scene.animations) {
      scene.previous = std::move(left);
    } else {
      scene.previous.reset();
    }
    scene.previous_at = now;
    scene.shown_at = now;
    scene.intro = false;
    scene.hovered = Control::None;
    scene.pressed = Control::None;
    scene.press = {};
    scene.old_title.reset();
    if (model.state == SetupState::Installing) {
      scene.progress_from = 0;
      scene.progress_to = progress_target(model.phase);
      scene.progress_since = now;
    }
    // Focus, if anything had it, moves to the new screen's primary control.
    if (scene.focused != Control::None) scene.focused = Control::Primary;
    return;
  }
  if (model.state == SetupState::Installing && model.phase != old.phase) {
    // Starting from the fraction shown now, rather than the old target, keeps the bar from jumping
    // when a phase change lands mid-ease.
    scene.progress_from = scene.animations ? shown_progress(scene, now) : scene.progress_to;
    scene.progress_to = progress_target(model.phase);
    scene.progress_since = now;
    auto old_title = installing_title(old.phase, old.relation);
    if (old_title != installing_title(model.phase, model.relation) && scene.animations) {
      scene.old_title = std::string(old_title);
      scene.old_title_at = now;
    }
  }
  auto& primary = scene.press[static_cast<std::size_t>(Control::Primary)];
  if (old.starting && !model.starting && primary.down) {
    // The button was held down while the permission prompt was open: it
    // rises from where it is now.
    primary.level = scene.animations ? look::spring_level(true, primary.level, now - primary.changed_at) : 1.0f;
    // Resetting changed_at makes press_level spring up from the stored level instead of from the
    // original press time.
    primary.changed_at = now;
    primary.down = false;
  }
  scene.log_display = log_display;
  scene.model = model;
}

}  // namespace hoplark::setup
