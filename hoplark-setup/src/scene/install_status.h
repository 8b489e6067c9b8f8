// Keeping the Scene in step with the model: the progress bar eases toward
// each phase's target, a phase change keeps the title it replaced, and a
// change of screen resets hover, press and focus so that the screens can
// animate between states.
#pragma once

#include <optional>
#include <string>

#include "model/model.h"

namespace hoplark::setup {

// The progress bar's target fraction for a phase.
float progress_target(InstallPhase phase);

// The part of the Scene that follows the running installation, and the sync
// step that keeps the whole Scene in step with the model.
struct InstallStatus {
  // The progress bar's fraction shown at `now`.
  static float shown_progress(const Scene& scene, SceneTime now);
  static void update(Scene& scene, const SetupModel& model, const std::optional<std::string>& log_display,
                     SceneTime now);
};

}  // namespace hoplark::setup
