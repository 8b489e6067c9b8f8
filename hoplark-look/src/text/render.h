// Rendering text: a string shaped, outlined glyph by glyph (optionally
// rotated) and rasterised into an 8-bit coverage mask in device pixels, the
// mask drawn in a colour, and a cache of the masks of one scale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "draw/color.h"
#include "draw/raster.h"
#include "text/type.h"

namespace hoplark::look {

// A rendered string. The mask keeps at least one empty pixel around its ink;
// a string without ink gives a 0 × 0 mask.
struct TextMask {
  std::vector<std::uint8_t> coverage;  // width × height, row-major, rows top-down
  std::int32_t width = 0, height = 0;
  std::int32_t left = 0, top = 0;  // the top-left pixel relative to the pen origin
  float advance = 0;               // the run's advance width in device pixels

  // Draws the mask with its pen origin at device position (x, y), rounded to
  // whole pixels.
  void draw_at(Pixmap& pixmap, float x, float y, Color colour, float opacity) const;
};

// One piece of an outline in device pixels: kind 0 a line (start, end), 1 a
// quadratic curve (start, control, end), 2 a cubic curve (start, two controls,
// end).
struct OutlineSegment {
  std::uint32_t kind = 0;
  std::vector<Point> points;
};

// The sink that the font parser drives while outlining one glyph, with
// coordinates in font units and y upwards: each point is scaled by k, flipped,
// moved to the glyph's origin (ox, oy) and rotated about the pen origin.
class GlyphPath {
 public:
  GlyphPath(std::vector<OutlineSegment>& segments, float sin, float cos, float ox, float oy, float k)
      : segments_(segments), sin_(sin), cos_(cos), ox_(ox), oy_(oy), k_(k) {}

  void move_to(float x, float y);
  void line_to(float x, float y);
  void quad_to(float x1, float y1, float x, float y);
  void curve_to(float x1, float y1, float x2, float y2, float x, float y);
  void close();

 private:
  Point transform(float x, float y) const;

  std::vector<OutlineSegment>& segments_;
  float sin_, cos_;
  Point start_, current_;
  float ox_, oy_, k_;
};

// `angle` in radians; a positive angle turns clockwise on the screen.
TextMask render_text_mask(std::string_view text, const Type& type, float scale, float angle);

// The masks of one scale, keyed by the Type's diagnostic text, "|" and the
// string; a new scale needs a new cache. Rotated text is not cached.
class TextCache {
 public:
  const TextMask& get(std::string_view text, const Type& type, float scale);
  std::size_t size() const { return masks_.size(); }

 private:
  std::unordered_map<std::string, TextMask> masks_;
};

}  // namespace hoplark::look
