/*
 * Turns a string into an 8-bit coverage mask in device pixels. The text is shaped, and each
 * glyph's outline is pulled from HarfBuzz through a GlyphPath. That path maps every point into
 * device space and appends self-contained segments to one vector shared by all glyphs. The
 * bounding box of every segment point then sizes a CoverageRaster, and each segment is drawn into
 * it shifted to the mask's corner. draw_at blits a finished mask at a rounded pen position, and
 * TextCache keeps unrotated masks so each string and Type is rendered once.
 */
#include "text/render.h"

#include <hb.h>

#include <algorithm>
#include <cmath>

#include "draw/paint.h"
#include "text/coverage.h"
#include "text/fonts.h"
#include "text/shape.h"

namespace hoplark::look {

namespace {

// HarfBuzz calls these from C: nothing may unwind through it, so an
// allocation failure ends the process here (as it does everywhere in the
// installer).
GlyphPath& sink(void* data) {
  // The pointer is the &path that render_text_mask hands to hb_font_get_glyph_shape; the callbacks
  // live in this file's anonymous namespace, so that is their only source.
  return *static_cast<GlyphPath*>(data);
}

void on_move(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) noexcept {
  sink(data).move_to(x, y);
}
void on_line(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) noexcept {
  sink(data).line_to(x, y);
}
void on_quad(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x, float y, void*) noexcept {
  sink(data).quad_to(cx, cy, x, y);
}
void on_cubic(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y, float x,
              float y, void*) noexcept {
  sink(data).curve_to(c1x, c1y, c2x, c2y, x, y);
}
void on_close(hb_draw_funcs_t*, void* data, hb_draw_state_t*, void*) noexcept {
  sink(data).close();
}

// One immutable table of callbacks for the life of the process.
hb_draw_funcs_t* draw_funcs() {
  // A function-local static is initialised once, and thread-safely, on first use. The table is
  // never destroyed and is made immutable, so every glyph of every font can share it.
  static hb_draw_funcs_t* funcs = [] {
    hb_draw_funcs_t* f = hb_draw_funcs_create();
    hb_draw_funcs_set_move_to_func(f, on_move, nullptr, nullptr);
    hb_draw_funcs_set_line_to_func(f, on_line, nullptr, nullptr);
    hb_draw_funcs_set_quadratic_to_func(f, on_quad, nullptr, nullptr);
    hb_draw_funcs_set_cubic_to_func(f, on_cubic, nullptr, nullptr);
    hb_draw_funcs_set_close_path_func(f, on_close, nullptr, nullptr);
    hb_draw_funcs_make_immutable(f);
    return f;
  }();
  return funcs;
}

}  // namespace

// Scales by k, shifts by the glyph origin and flips y, then rotates about the pen origin. Example
// with k 0.02, origin (10, 0) and angle 0: the font point (500, 700) gives u 20 and v −14, so it
// lies 14 pixels above the baseline. At angle π/2 it becomes (14, 20), a clockwise turn on a
// y-down screen.
Point GlyphPath::transform(float x, float y) const {
  const float u = ox_ + x * k_;
  const float v = oy_ - y * k_;
  return Point{u * cos_ - v * sin_, u * sin_ + v * cos_};
}

void GlyphPath::move_to(float x, float y) {
  // Starts a contour without adding a segment; start_ is remembered so close() can return to it.
  start_ = current_ = transform(x, y);
}

void GlyphPath::line_to(float x, float y) {
  const Point end = transform(x, y);
  // Each segment carries its own start point (current_), so the rasteriser needs no contour state.
  segments_.push_back(OutlineSegment{0, {current_, end}});
  current_ = end;
}

void GlyphPath::quad_to(float x1, float y1, float x, float y) {
  const Point end = transform(x, y);
  segments_.push_back(OutlineSegment{1, {current_, transform(x1, y1), end}});
  current_ = end;
}

void GlyphPath::curve_to(float x1, float y1, float x2, float y2, float x, float y) {
  const Point end = transform(x, y);
  segments_.push_back(OutlineSegment{2, {current_, transform(x1, y1), transform(x2, y2), end}});
  current_ = end;
}

void GlyphPath::close() {
  // A closing line is added only when the contour ends away from its start, so an already-closed
  // contour gets no zero-length segment.
  if (!(current_ == start_)) segments_.push_back(OutlineSegment{0, {current_, start_}});
  current_ = start_;
}

TextMask render_text_mask(std::string_view text, const Type& type, float scale, float angle) {
  const Font font = load_font(type);
  const ShapedRun run = shape_run(text, type);
  // Converts font units to device pixels: size 16 at scale 2 with 1000 units per em gives 0.032
  // pixels per unit. Glyph positions are already design pixels, so they are multiplied by scale
  // alone.
  const float k = scale * type.size / static_cast<float>(font.units_per_em());
  const float sin = std::sin(angle), cos = std::cos(angle);

  std::vector<OutlineSegment> segments;
  for (const PositionedGlyph& g : run.glyphs) {
    // The glyph origin is given before rotation, so transform turns it together with the outline
    // about the pen origin.
    GlyphPath path(segments, sin, cos, g.x * scale, g.y * scale, k);
    // g.face selects the face the shaper used, so the glyph id indexes the face it came from.
    hb_font_get_glyph_shape(font.face(g.face), g.glyph, draw_funcs(), &path);
  }

  TextMask mask;
  // The advance is set before the empty check, so text with no ink, such as spaces, still reports
  // its width.
  mask.advance = run.width * scale;
  if (segments.empty()) return mask;

  // Every segment has at least two points, so the first point of the first segment can seed the
  // bounds.
  float min_x = segments[0].points[0].x, max_x = min_x;
  float min_y = segments[0].points[0].y, max_y = min_y;
  for (const OutlineSegment& s : segments) {
    for (const Point& p : s.points) {
      min_x = std::min(min_x, p.x);
      max_x = std::max(max_x, p.x);
      min_y = std::min(min_y, p.y);
      max_y = std::max(max_y, p.y);
    }
  }
  // Floor and ceil snap the box to whole pixels, and the +2 with the −1 below leave one empty
  // pixel on each side. Example: x from 3.4 to 10.2 gives x0 3, width 11 − 3 + 2 = 10 and left 2.
  // The sizes stay in double until checked, so far-off points cannot overflow an int cast.
  const double x0 = std::floor(min_x), y0 = std::floor(min_y);
  const double width = std::max(std::ceil(static_cast<double>(max_x)) - x0 + 2, 1.0);
  const double height = std::max(std::ceil(static_cast<double>(max_y)) - y0 + 2, 1.0);
  // Ink beyond what a mask can hold is not drawn (it would be far outside any
  // window).
  if (!(width <= kMaxBitmapSide && height <= kMaxBitmapSide) ||
      !Mask::fits(static_cast<int>(width), static_cast<int>(height))) {
    // The mask returned here keeps its advance but has width and height 0.
    return mask;
  }
  mask.width = static_cast<std::int32_t>(width);
  mask.height = static_cast<std::int32_t>(height);
  mask.left = static_cast<std::int32_t>(x0) - 1;
  mask.top = static_cast<std::int32_t>(y0) - 1;

  CoverageRaster raster(mask.width, mask.height);
  // Shifting by −left and −top puts the mask's top-left pixel at the raster origin.
  const auto dx = static_cast<float>(-mask.left), dy = static_cast<float>(-mask.top);
  for (const OutlineSegment& s : segments) {
    const auto& p = s.points;
    // Any kind other than 0 or 1 is drawn as a cubic with four points.
    switch (s.kind) {
      case 0:
        raster.line(p[0].x + dx, p[0].y + dy, p[1].x + dx, p[1].y + dy);
        break;
      case 1:
        raster.quad(p[0].x + dx, p[0].y + dy, p[1].x + dx, p[1].y + dy, p[2].x + dx, p[2].y + dy);
        break;
      default:
        raster.cubic(p[0].x + dx, p[0].y + dy, p[1].x + dx, p[1].y + dy, p[2].x + dx, p[2].y + dy, p[3].x + dx,
                     p[3].y + dy);
        break;
    }
  }
  mask.coverage = raster.coverage();
  return mask;
}

void TextMask::draw_at(Pixmap& pixmap, float x, float y, Color colour, float opacity) const {
  // Adding left and top in long long cannot overflow; clamp32 then saturates the result to the int
  // range blit_coverage takes.
  const auto px = static_cast<long long>(round_to_i32(x)) + left;
  const auto py = static_cast<long long>(round_to_i32(y)) + top;
  const auto clamp32 = [](long long v) { return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX)); };
  blit_coverage(pixmap, coverage, width, height, clamp32(px), clamp32(py), colour, opacity);
}

const TextMask& TextCache::get(std::string_view text, const Type& type, float scale) {
  // Scale and angle are not part of the key; every mask stored here is rendered with angle 0.
  std::string key = type.diagnostic();
  key += '|';
  key += text;
  auto found = masks_.find(key);
  // The reference points into an unordered_map, whose elements keep their address when later
  // insertions rehash, so it stays valid while the cache lives.
  if (found != masks_.end()) return found->second;
  return masks_.emplace(std::move(key), render_text_mask(text, type, scale, 0)).first->second;
}

}  // namespace hoplark::look
