// The installer's primary button: a raised face on a darker base that sinks
// when pressed, with its soft shadow and focus ring, and the spring-like
// levels that animate hover and press.
#pragma once

#include "draw/raster.h"

namespace hoplark::look {

struct ButtonShape {
  float radius = 17;  // corner radius of every rounded rectangle of the button
  float depth = 5;    // the base lies this far below the face; a full press moves the face depth − 1
  float lip = 4;      // the darker strip under the face at rest
};

struct ButtonState {
  float press = 0;  // 0 at rest to 1 fully pressed; dips below 0 while springing back
  float hover = 0;  // 0 to 1
  float opacity = 1;
  bool focused = false;
};

// Draws the button in `rect` (design pixels) and returns how far its face and
// label have moved down; the caller draws the label that much lower.
float draw_button(Pixmap& pixmap, float scale, const Rect& rect, const ButtonShape& shape, const ButtonState& state);

// The level of a hover or press animation `elapsed` ms after its last change
// of direction, which started at level `from`: a quick ease-out when rising,
// a spring with an overshoot below 0 when falling.
float spring_level(bool rising, float from, double elapsed);

}  // namespace hoplark::look
