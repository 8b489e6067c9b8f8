// Every word an installer screen shows, chosen from the state machine's
// record and the short path of the installer's log. Nothing else in the
// installer holds screen wording.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/model.h"

namespace hoplark::setup {

struct SceneTexts {
  std::string title;
  std::optional<std::string> body = std::nullopt;
  // Small print under the buttons.
  std::optional<std::string> note = std::nullopt;
  // No label means no such button.
  std::optional<std::string_view> primary_label = std::nullopt;
  std::optional<std::string_view> secondary_label = std::nullopt;
  // The hand-written hint near the bottom edge.
  std::optional<std::string_view> hint = std::nullopt;

  static SceneTexts for_state(const SetupModel& model, const std::optional<std::string>& log_display);

  friend bool operator==(const SceneTexts&, const SceneTexts&) = default;
};

// The Installing screen's title for a phase: one wording for phases 0 to 2,
// which says "Updating" when an older version is being replaced.
std::string_view installing_title(InstallPhase phase, InstalledRelation relation);

}  // namespace hoplark::setup
