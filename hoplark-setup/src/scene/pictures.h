// The pictorial elements of the screens: the Mark with its drop-and-bounce
// and the Done screen's glow, ring, pop and strokes; the Figure, live or
// drooping, on its ground shadow; and the Done screen's hint with its arrow.
#pragma once

#include <string_view>

#include "draw/color.h"
#include "draw/palette.h"
#include "model/model.h"
#include "scene/chrome.h"
#include "scene/layout.h"

namespace hoplark::setup {

using look::palette::kInk;

// What the elements of one screen are drawn with.
struct ContentFrame {
  Chrome& chrome;
  look::Pixmap& target;
  const Scene& scene;
  SetupState state;
  SceneTime now;
  double clock;
  float slide;
  // The first screen's entrance schedule applies.
  bool intro;
  float pulse;
};

// An element placed in window units with its entrance applied.
struct ElementPlace {
  float x, y, width, height;
  float dy, opacity;
};

void draw_mark(const ContentFrame& frame, float size, const ElementPlace& at);
void draw_figure_element(const ContentFrame& frame, float height, bool live, const ElementPlace& at);
void draw_hint(const ContentFrame& frame, std::string_view hint);

// The Mark sprite for a pixel size, made on first use; none without a
// picture or when it cannot be made.
const MarkSprite* mark_sprite(Chrome& chrome, float size);

}  // namespace hoplark::setup
