// Composing the installer's frames: the card decoration with its fronds, the
// close button, the screen a state change is replacing and the current one,
// each fading and sliding, and every element with its entrance animation.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "draw/raster.h"
#include "model/model.h"
#include "scene/chrome.h"
#include "scene/layout.h"

namespace hoplark::setup {

// (dy in units, opacity) of an element `clock` ms into its screen's entrance;
// a clock that is not finite means no entrance.
std::pair<float, float> entrance_at(double clock, double delay, ElementKind kind);

// Draws lines of text in ink, each cut to its own line box; `offset` moves
// them by line heights.
void draw_text_lines(Chrome& chrome, look::Pixmap& target, const std::vector<std::string>& lines,
                     const look::Type& type, const look::Rect& box, float opacity, float offset);

// Draws one screen into `target`: `clock` is ms since its entrance began
// (+infinity for none), `slide` moves it sideways in units, `current` is
// false for the screen being replaced.
void draw_content(Chrome& chrome, look::Pixmap& target, SetupState state, const SceneLayout& layout, const Scene& scene,
                  SceneTime now, double clock, float slide, bool current);

}  // namespace hoplark::setup
