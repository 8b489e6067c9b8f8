// What the installer needs of its 2D rasteriser (cairo underneath): pixmaps
// and coverage masks, paths, affine transforms, paints, and the operations
// that fill and stroke paths, fill through a mask and draw one pixmap onto
// another. Nothing outside raster.cpp sees cairo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "draw/color.h"

namespace hoplark::look {

struct Point {
  float x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
};

struct Bounds {
  float left = 0, top = 0, right = 0, bottom = 0;
};

// The largest side the rasteriser draws into, and the most bytes one image may
// take; larger sizes cannot be made.
constexpr int kMaxBitmapSide = 32767;
constexpr std::size_t kMaxBitmapBytes = std::size_t{1} << 30;

// An image of kChannels bytes a pixel, rows top-down with no padding.
template <int kChannels>
class Bitmap {
 public:
  // Whether an image of this size can be made: not empty, not too large.
  static bool fits(int width, int height) {
    return width > 0 && height > 0 && width <= kMaxBitmapSide && height <= kMaxBitmapSide &&
           static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * kChannels <= kMaxBitmapBytes;
  }
  static std::optional<Bitmap> make(int width, int height) {
    if (!fits(width, height)) return std::nullopt;
    return Bitmap(width, height);
  }

  int width() const { return width_; }
  int height() const { return height_; }
  std::span<std::uint8_t> bytes() { return data_; }
  std::span<const std::uint8_t> bytes() const { return data_; }
  std::uint8_t* at(int x, int y) { return data_.data() + offset(x, y); }
  const std::uint8_t* at(int x, int y) const { return data_.data() + offset(x, y); }

 private:
  Bitmap(int width, int height)
      : width_(width), height_(height), data_(static_cast<std::size_t>(width) * height * kChannels) {}
  std::size_t offset(int x, int y) const {
    return (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * kChannels;
  }

  int width_;
  int height_;
  std::vector<std::uint8_t> data_;
};

// RGBA, 8 bits a channel, premultiplied alpha, bytes in the order R, G, B, A.
using Pixmap = Bitmap<4>;
// 8-bit coverage, 0 to 255.
using Mask = Bitmap<1>;

// A path built in its own units: contours of lines, quadratic and cubic
// curves.
class Path {
 public:
  enum class Verb : std::uint8_t { Move, Line, Quad, Cubic, Close };

  void move_to(float x, float y);
  void line_to(float x, float y);
  void quad_to(float x1, float y1, float x, float y);
  void cubic_to(float x1, float y1, float x2, float y2, float x, float y);
  void close();
  // A closed circle made of the rasteriser's own arcs.
  void add_circle(float cx, float cy, float radius);
  // The closed outline of the straight line from a to b stroked `width` wide
  // with round caps (a dot when a and b coincide).
  void add_round_segment(Point a, Point b, float width);

  bool empty() const { return verbs_.empty(); }
  // Over every point, control points included; none for an empty path.
  std::optional<Bounds> bounds() const;
  std::span<const Verb> verbs() const { return verbs_; }
  std::span<const Point> points() const { return points_; }

  friend bool operator==(const Path&, const Path&) = default;

 private:
  std::vector<Verb> verbs_;
  std::vector<Point> points_;
};

// x' = sx·x + kx·y + tx, y' = ky·x + sy·y + ty.
struct Transform {
  double sx = 1, ky = 0, kx = 0, sy = 1, tx = 0, ty = 0;

  static Transform translate(double x, double y) { return Transform{1, 0, 0, 1, x, y}; }
  static Transform scale(double s) { return Transform{s, 0, 0, s, 0, 0}; }
  // This transform first, then `next`.
  Transform then(const Transform& next) const;
  Point apply(Point p) const;
};

// Two stops, `from` at `start` and `to` at `end`, the ends padded.
struct LinearGradient {
  Point start, end;
  PaintColor from, to;

  // None when the two points coincide (or are not finite).
  static std::optional<LinearGradient> make(Point start, Point end, PaintColor from, PaintColor to);
};

// Stops (offset, colour) along the radius of an ellipse with radii (rx, ry)
// about `centre`, the last stop padded beyond.
struct RadialGradient {
  Point centre;
  float rx = 1, ry = 1;
  std::vector<std::pair<float, PaintColor>> stops;
};
using Shader = std::variant<PaintColor, LinearGradient, RadialGradient>;

enum class Blend : std::uint8_t { SourceOver };

struct Paint {
  Shader shader;
  bool anti_alias = true;
  Blend blend = Blend::SourceOver;
};

// Butt caps and miter joins, or round caps and joins; no dashes.
struct Stroke {
  float width = 1;
  float miter_limit = 4;
  bool round = false;
};

// Fills the path (non-zero winding) under the transform; with a clip (a mask
// of the pixmap's size) only through its coverage.
void paint_path(Pixmap& pixmap, const Path& path, const Paint& paint, const Transform& transform,
                const Mask* clip = nullptr);
// Strokes the path under the transform; the width is in the path's units.
void paint_stroke(Pixmap& pixmap, const Path& path, const Paint& paint, const Stroke& stroke,
                  const Transform& transform, const Mask* clip = nullptr);
// Adds the anti-aliased coverage of every path (non-zero winding) to the mask.
void cover_paths(Mask& mask, std::span<const Path> paths, const Transform& transform);
// Fills the whole pixmap through a mask of the same size.
void paint_through_mask(Pixmap& pixmap, const Paint& paint, const Mask& mask);
// Draws `source` with its top-left pixel at (x, y), source-over, at an opacity
// clamped to 0..1, sampling the nearest pixel.
void draw_pixmap(Pixmap& target, const Pixmap& source, int x, int y, float opacity);
// Draws `source` through a transform from its pixels to the target's,
// source-over, filtered bicubically.
void draw_pixmap_transformed(Pixmap& target, const Pixmap& source, const Transform& transform, float opacity);

}  // namespace hoplark::look
