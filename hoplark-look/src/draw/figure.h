// The Figure: a tree silhouette (a curved, tapering trunk, a round crown and
// seven leaves) that sways while the installer works and droops after a
// failure, filled with a vertical two-colour gradient. It is designed in
// figure units, where the visible 756 × 830 grid spans (164, 128) to
// (920, 958).
#pragma once

#include <array>
#include <vector>

#include "draw/color.h"
#include "draw/raster.h"

namespace hoplark::look {

struct SwayPose {
  float dx = 0, dy = 0;                             // displacement of the crown
  std::array<float, 7> angle{};                     // rotation of each leaf about the crown, radians
  std::array<float, 7> scale{1, 1, 1, 1, 1, 1, 1};  // thickness factor of each leaf
};

struct FigurePaint {
  Color top, bottom;
};

// The pose at time t (ms) with an amplitude (0 gives the rest pose).
SwayPose sway(double t, double amplitude);

// The closed paths of the Figure in figure units: trunk, foot, crown, then
// the seven leaves.
std::vector<Path> figure_strokes(const SwayPose& pose);

// Draws the Figure with its height filling `rect` (design pixels), centred
// horizontally.
void draw_figure(Pixmap& pixmap, float scale, const Rect& rect, const SwayPose& pose, const FigurePaint& paint,
                 float opacity);

}  // namespace hoplark::look
