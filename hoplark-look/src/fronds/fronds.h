// The frond shade: four large pinnate fronds generated from numbers, blurred
// into a coverage layer and laid faintly over the installer's card as if it
// lay in a tree's shade; when animated the fronds sway and their leaflets
// flutter.
#pragma once

#include <cstdint>
#include <vector>

#include "draw/color.h"
#include "draw/raster.h"

namespace hoplark::look {

// The minimal standard generator of Park and Miller: each frond starts one at
// its seed on every build, so its leaflets keep their lengths.
class MinimalStandardRandom {
 public:
  explicit MinimalStandardRandom(std::uint64_t seed) : state_(seed) {}
  // The next number in 0..1.
  double next();

 private:
  std::uint64_t state_;
};

// One row of the frond table; lengths in layer units, angles in radians.
struct FrondShape {
  Point root;
  double phase = 0;
  std::uint64_t seed = 0;
  float angle = 0, length = 0, bend = 0, leaflet_length = 0, stem_width = 0;
};

// The blurred shade of a card and a margin of 24 design pixels on every side,
// one byte per design pixel; an empty layer (width 0) draws nothing.
struct FrondLayer {
  std::vector<std::uint8_t> coverage;
  int width = 0, height = 0;
};

struct Fronds {
  // The closed paths of the fronds in a layer of width × height units: frond
  // after frond, its 30 stem outlines, then its leaflets pair by pair.
  static std::vector<Path> build(float width, float height, bool animate, double t);
  // Tints the pixmap's opaque pixels by the layer, whose card corner lies at
  // (ox, oy) device pixels.
  static void stamp(const FrondLayer& layer, Pixmap& pixmap, float ox, float oy, float scale, Color colour,
                    float strength);
};

// The frond layer of a card of width × height design pixels.
FrondLayer draw_fronds_layer(float width, float height, bool animate, double t, float sigma);

}  // namespace hoplark::look
