/*
 * Carries the installer's pixmaps, masks, paths and paints into cairo. Pixmaps and masks are
 * wrapped as cairo image surfaces over their own bytes, so drawing writes straight into them. Each
 * drawing call builds a fresh context, sets the transform, paint and path, fills or strokes, and
 * then flushes. Paths are stored as verbs with points and replayed into cairo. Circles and round
 * segments are traced from cairo arcs and copied back as lines and cubics.
 */
#include "draw/raster.h"

#include <cairo.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <type_traits>

namespace hoplark::look {

// cairo's 32-bit pixels hold A, R, G, B in one native-endian word: on our
// little-endian targets the bytes B, G, R, A. Pixmaps keep R, G, B, A, and
// since nothing drawn here mixes the colour channels, cairo is simply handed
// every colour with red and blue exchanged.
static_assert(std::endian::native == std::endian::little);

namespace {

// A deleter that calls the cairo destroy function given as its template argument, so each
// unique_ptr alias releases its object.
template <auto kDestroy>
struct Destroy {
  template <class T>
  void operator()(T* p) const {
    kDestroy(p);
  }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, Destroy<cairo_surface_destroy>>;
using ContextPtr = std::unique_ptr<cairo_t, Destroy<cairo_destroy>>;
using PatternPtr = std::unique_ptr<cairo_pattern_t, Destroy<cairo_pattern_destroy>>;

// A context over a surface, or none when cairo cannot make one.
struct Canvas {
  // Owned even when its status is an error, so a failed surface is still released. It is declared
  // before cr, so the context is destroyed first.
  SurfacePtr surface;
  ContextPtr cr;

  explicit Canvas(cairo_surface_t* s) : surface(s) {
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return;
    cr.reset(cairo_create(s));
    // A context in an error state is released, so the Canvas tests false.
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) cr.reset();
  }
  explicit operator bool() const { return cr != nullptr; }
};

// The caller owns the returned surface; its stride of width × 4 matches the pixmap's packed rows.
cairo_surface_t* surface_of(const Pixmap& pixmap) {
  // cairo only reads a surface that is a source; its API takes no const.
  auto* data = const_cast<std::uint8_t*>(pixmap.bytes().data());
  return cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, pixmap.width(), pixmap.height(),
                                             pixmap.width() * 4);
}

// cairo's 8-bit images have rows padded to four bytes; a mask whose width is
// not a multiple of four is drawn through a padded copy.
class MaskSurface {
 public:
  explicit MaskSurface(const Mask& mask) {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, mask.width());
    std::uint8_t* data = const_cast<std::uint8_t*>(mask.bytes().data());
    // Width 5 gets stride 8, so each row's 5 bytes are copied and followed by 3 zero bytes. Width
    // 8 uses the mask's own bytes.
    if (stride != mask.width()) {
      padded_.assign(static_cast<std::size_t>(stride) * static_cast<std::size_t>(mask.height()), 0);
      for (int y = 0; y < mask.height(); ++y) {
        std::memcpy(padded_.data() + static_cast<std::size_t>(y) * stride, mask.at(0, y), mask.width());
      }
      data = padded_.data();
    }
    surface_.reset(cairo_image_surface_create_for_data(data, CAIRO_FORMAT_A8, mask.width(), mask.height(), stride));
  }

  cairo_surface_t* get() const { return surface_.get(); }

  // Copies what was drawn into a padded copy back into the mask.
  void write_back(Mask& mask) {
    // Flushing makes cairo finish its writes to the buffer before it is read.
    cairo_surface_flush(surface_.get());
    if (padded_.empty()) return;
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, mask.width());
    for (int y = 0; y < mask.height(); ++y) {
      std::memcpy(mask.at(0, y), padded_.data() + static_cast<std::size_t>(y) * stride, mask.width());
    }
  }

 private:
  // Declared before surface_, so the surface is destroyed while its padded buffer still exists.
  std::vector<std::uint8_t> padded_;
  SurfacePtr surface_;
};

// A zero or non-finite determinant, or a non-finite offset, makes every drawing call with this
// transform do nothing.
bool usable(const Transform& t) {
  const double det = t.sx * t.sy - t.kx * t.ky;
  return std::isfinite(det) && det != 0 && std::isfinite(t.tx) && std::isfinite(t.ty);
}

void set_transform(cairo_t* cr, const Transform& t) {
  cairo_matrix_t m;
  // cairo's argument order is xx, yx, xy, yy, x0, y0. So x' = sx·x + kx·y + tx and y' = ky·x +
  // sy·y + ty, as in Transform::apply.
  cairo_matrix_init(&m, t.sx, t.ky, t.kx, t.sy, t.tx, t.ty);
  cairo_set_matrix(cr, &m);
}

void set_path(cairo_t* cr, const Path& path) {
  cairo_new_path(cr);
  auto points = path.points();
  // i walks the points as the verbs use them: one for Move and Line, two for Quad, three for
  // Cubic, none for Close. current supplies the next quad's start.
  std::size_t i = 0;
  Point current, start;
  for (Path::Verb verb : path.verbs()) {
    switch (verb) {
      case Path::Verb::Move:
        current = start = points[i++];
        cairo_move_to(cr, current.x, current.y);
        break;
      case Path::Verb::Line:
        current = points[i++];
        cairo_line_to(cr, current.x, current.y);
        break;
      case Path::Verb::Quad: {
        // cairo draws cubics only; this cubic is the same curve.
        const Point c = points[i], end = points[i + 1];
        i += 2;
        // Each cubic control point lies two thirds of the way from an end towards the quad's
        // control. From (0, 0) via (3, 0) to (3, 3), this gives (2, 0) and (3, 1).
        const double k = 2.0 / 3.0;
        cairo_curve_to(cr, current.x + k * (c.x - current.x), current.y + k * (c.y - current.y),
                       end.x + k * (c.x - end.x), end.y + k * (c.y - end.y), end.x, end.y);
        current = end;
        break;
      }
      case Path::Verb::Cubic: {
        const Point c1 = points[i], c2 = points[i + 1], end = points[i + 2];
        i += 3;
        cairo_curve_to(cr, c1.x, c1.y, c2.x, c2.y, end.x, end.y);
        current = end;
        break;
      }
      case Path::Verb::Close:
        cairo_close_path(cr);
        current = start;
        break;
    }
  }
}

void set_color(cairo_t* cr, const PaintColor& c) {
  // Red and blue are exchanged here and in the gradient stops below.
  cairo_set_source_rgba(cr, c.b, c.g, c.r, c.a);
}

void set_paint(cairo_t* cr, const Paint& paint) {
  cairo_set_antialias(cr, paint.anti_alias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  std::visit(
      [cr](const auto& shader) {
        using T = std::decay_t<decltype(shader)>;
        if constexpr (std::is_same_v<T, PaintColor>) {
          set_color(cr, shader);
        } else if constexpr (std::is_same_v<T, RadialGradient>) {
          // A unit circle at the origin; stop offsets run from its centre (0) to its rim (1), and
          // padding keeps the last colour outside.
          PatternPtr gradient(cairo_pattern_create_radial(0, 0, 0, 0, 0, 1));
          for (const auto& [offset, c] : shader.stops) {
            cairo_pattern_add_color_stop_rgba(gradient.get(), offset, c.b, c.g, c.r, c.a);
          }
          cairo_pattern_set_extend(gradient.get(), CAIRO_EXTEND_PAD);
          // The pattern matrix maps user space to the unit circle.
          cairo_matrix_t m;
          cairo_matrix_init_scale(&m, 1.0 / shader.rx, 1.0 / shader.ry);
          // cairo applies this translation before the scale. With centre (100, 50), rx 20 and ry
          // 10, the point (120, 50) maps to (1, 0) on the rim.
          cairo_matrix_translate(&m, -shader.centre.x, -shader.centre.y);
          cairo_pattern_set_matrix(gradient.get(), &m);
          // The source keeps its own reference, so the PatternPtr releases ours when it goes out
          // of scope.
          cairo_set_source(cr, gradient.get());
        } else {
          PatternPtr gradient(cairo_pattern_create_linear(shader.start.x, shader.start.y, shader.end.x, shader.end.y));
          cairo_pattern_add_color_stop_rgba(gradient.get(), 0, shader.from.b, shader.from.g, shader.from.r,
                                            shader.from.a);
          cairo_pattern_add_color_stop_rgba(gradient.get(), 1, shader.to.b, shader.to.g, shader.to.r, shader.to.a);
          cairo_pattern_set_extend(gradient.get(), CAIRO_EXTEND_PAD);
          cairo_set_source(cr, gradient.get());
        }
      },
      paint.shader);
}

// Lets cairo trace a figure and appends its path (lines and cubic arcs).
template <class Trace>
void append_traced(Path& path, Trace trace) {
  // The 1×1 surface exists only to give cairo a context to trace in; if it cannot be made, nothing
  // is appended.
  Canvas canvas(cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1));
  if (!canvas) return;
  cairo_t* cr = canvas.cr.get();
  cairo_new_path(cr);
  trace(cr);
  // cairo_copy_path returns arcs as cubic curves; the copy is destroyed below whatever its status.
  cairo_path_t* traced = cairo_copy_path(cr);
  if (traced->status == CAIRO_STATUS_SUCCESS) {
    // Each record's header length counts the header and its points, so i steps from one record to
    // the next.
    for (int i = 0; i < traced->num_data; i += traced->data[i].header.length) {
      const cairo_path_data_t* d = &traced->data[i];
      auto at = [d](int k) { return Point{static_cast<float>(d[k].point.x), static_cast<float>(d[k].point.y)}; };
      switch (d->header.type) {
        case CAIRO_PATH_MOVE_TO:
          // cairo follows a close with a move to the contour's start; at
          // the end it starts nothing.
          if (i + d->header.length < traced->num_data) path.move_to(at(1).x, at(1).y);
          break;
        case CAIRO_PATH_LINE_TO:
          path.line_to(at(1).x, at(1).y);
          break;
        case CAIRO_PATH_CURVE_TO:
          path.cubic_to(at(1).x, at(1).y, at(2).x, at(2).y, at(3).x, at(3).y);
          break;
        case CAIRO_PATH_CLOSE_PATH:
          path.close();
          break;
      }
    }
  }
  cairo_path_destroy(traced);
}

}  // namespace

// Every verb pushes exactly the points set_path later consumes for it, which keeps verbs_ and
// points_ in step.
void Path::move_to(float x, float y) {
  verbs_.push_back(Verb::Move);
  points_.push_back({x, y});
}

void Path::line_to(float x, float y) {
  verbs_.push_back(Verb::Line);
  points_.push_back({x, y});
}

void Path::quad_to(float x1, float y1, float x, float y) {
  verbs_.push_back(Verb::Quad);
  points_.push_back({x1, y1});
  points_.push_back({x, y});
}

void Path::cubic_to(float x1, float y1, float x2, float y2, float x, float y) {
  verbs_.push_back(Verb::Cubic);
  points_.push_back({x1, y1});
  points_.push_back({x2, y2});
  points_.push_back({x, y});
}

void Path::close() {
  verbs_.push_back(Verb::Close);
}

void Path::add_circle(float cx, float cy, float radius) {
  append_traced(*this, [&](cairo_t* cr) {
    cairo_arc(cr, cx, cy, radius, 0, 2 * std::numbers::pi);
    cairo_close_path(cr);
  });
}

void Path::add_round_segment(Point a, Point b, float width) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double half = width / 2.0;
  // Below 1e-6 the direction is undefined, so the segment becomes a dot of half the width.
  if (std::hypot(dx, dy) < 1e-6) {
    add_circle(a.x, a.y, static_cast<float>(half));
    return;
  }
  const double angle = std::atan2(dy, dx);
  const double quarter = std::numbers::pi / 2;
  // One cap around b from its right side to its left, then (after the joining
  // line) the other around a; closing draws the second side.
  append_traced(*this, [&](cairo_t* cr) {
    // cairo joins each arc to the current point with a line. For a = (0, 0), b = (10, 0) and width
    // 4, the outline runs from (10, -2) around b to (10, 2), across to (0, 2), around a to (0,
    // -2), and closes.
    cairo_arc(cr, b.x, b.y, half, angle - quarter, angle + quarter);
    cairo_arc(cr, a.x, a.y, half, angle + quarter, angle + 3 * quarter);
    cairo_close_path(cr);
  });
}

// Spans every stored point, control points included, so the box contains the curves but may be
// larger. Returns none for a path without points.
std::optional<Bounds> Path::bounds() const {
  if (points_.empty()) return std::nullopt;
  Bounds b{points_[0].x, points_[0].y, points_[0].x, points_[0].y};
  for (const Point& p : points_) {
    b.left = std::min(b.left, p.x);
    b.top = std::min(b.top, p.y);
    b.right = std::max(b.right, p.x);
    b.bottom = std::max(b.bottom, p.y);
  }
  return b;
}

// a.then(n) applies a first, then n; the fields of the result are in the order sx, ky, kx, sy, tx,
// ty.
Transform Transform::then(const Transform& n) const {
  return Transform{n.sx * sx + n.kx * ky, n.ky * sx + n.sy * ky,        n.sx * kx + n.kx * sy,
                   n.ky * kx + n.sy * sy, n.sx * tx + n.kx * ty + n.tx, n.ky * tx + n.sy * ty + n.ty};
}

Point Transform::apply(Point p) const {
  return Point{static_cast<float>(sx * p.x + kx * p.y + tx), static_cast<float>(ky * p.x + sy * p.y + ty)};
}

// Coincident or non-finite ends give no direction, so no gradient is made.
std::optional<LinearGradient> LinearGradient::make(Point start, Point end, PaintColor from, PaintColor to) {
  const bool finite = std::isfinite(start.x) && std::isfinite(start.y) && std::isfinite(end.x) && std::isfinite(end.y);
  if (!finite || start == end) return std::nullopt;
  return LinearGradient{start, end, from, to};
}

namespace {

// A context over the pixmap with the transform, paint and path set; `finish`
// fills or strokes.
template <class Finish>
void draw_path(Pixmap& pixmap, const Path& path, const Paint& paint, const Transform& transform, const Mask* clip,
               Finish finish) {
  // An empty path, an unusable transform, a clip of another size, or a radial gradient without
  // positive finite radii each draw nothing.
  if (path.empty() || !usable(transform)) return;
  if (clip && (clip->width() != pixmap.width() || clip->height() != pixmap.height())) return;
  if (const auto* radial = std::get_if<RadialGradient>(&paint.shader);
      radial && !(radial->rx > 0 && radial->ry > 0 && std::isfinite(radial->rx) && std::isfinite(radial->ry))) {
    return;
  }
  Canvas canvas(surface_of(pixmap));
  if (!canvas) return;
  cairo_t* cr = canvas.cr.get();
  // With a clip, the shape is drawn into a group. That group is then painted through the clip at
  // the identity matrix, so the clip lines up with the pixmap's pixels.
  if (clip) cairo_push_group(cr);
  set_transform(cr, transform);
  set_paint(cr, paint);
  set_path(cr, path);
  finish(cr);
  if (clip) {
    cairo_pop_group_to_source(cr);
    cairo_identity_matrix(cr);
    MaskSurface mask(*clip);
    cairo_mask_surface(cr, mask.get(), 0, 0);
  }
  // Flushing puts cairo's writes into the pixmap's bytes before the caller reads them.
  cairo_surface_flush(canvas.surface.get());
}

}  // namespace

void paint_path(Pixmap& pixmap, const Path& path, const Paint& paint, const Transform& transform, const Mask* clip) {
  draw_path(pixmap, path, paint, transform, clip, [](cairo_t* cr) {
    // Non-zero winding, so overlapping contours within one path fill as a union.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr);
  });
}

void paint_stroke(Pixmap& pixmap, const Path& path, const Paint& paint, const Stroke& stroke,
                  const Transform& transform, const Mask* clip) {
  if (!(stroke.width > 0)) return;
  draw_path(pixmap, path, paint, transform, clip, [&stroke](cairo_t* cr) {
    cairo_set_line_width(cr, stroke.width);
    cairo_set_miter_limit(cr, stroke.miter_limit);
    // Round gives round caps and joins; otherwise caps are butt and joins are mitred, limited by
    // miter_limit.
    cairo_set_line_cap(cr, stroke.round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, stroke.round ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
    cairo_stroke(cr);
  });
}

void cover_paths(Mask& mask, std::span<const Path> paths, const Transform& transform) {
  if (!usable(transform)) return;
  MaskSurface surface(mask);
  // The Canvas takes its own reference, because both it and MaskSurface release the surface.
  Canvas canvas(cairo_surface_reference(surface.get()));
  if (!canvas) return;
  cairo_t* cr = canvas.cr.get();
  set_transform(cr, transform);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  // An opaque source with OVER combines each anti-aliased path's coverage with what the mask
  // already holds; the mask is not cleared first.
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  for (const Path& path : paths) {
    if (path.empty()) continue;
    set_path(cr, path);
    cairo_fill(cr);
  }
  surface.write_back(mask);
}

void paint_through_mask(Pixmap& pixmap, const Paint& paint, const Mask& mask) {
  if (mask.width() != pixmap.width() || mask.height() != pixmap.height()) return;
  MaskSurface mask_surface(mask);
  Canvas canvas(surface_of(pixmap));
  if (!canvas || cairo_surface_status(mask_surface.get()) != CAIRO_STATUS_SUCCESS) return;
  cairo_t* cr = canvas.cr.get();
  // No transform is set, so gradient coordinates are the pixmap's pixels.
  set_paint(cr, paint);
  cairo_mask_surface(cr, mask_surface.get(), 0, 0);
  cairo_surface_flush(canvas.surface.get());
}

void draw_pixmap(Pixmap& target, const Pixmap& source, int x, int y, float opacity) {
  opacity = std::clamp(opacity, 0.0f, 1.0f);
  // NaN survives the clamp but fails this test, so it draws nothing.
  if (!(opacity > 0)) return;
  Canvas canvas(surface_of(target));
  SurfacePtr from(surface_of(source));
  if (!canvas || cairo_surface_status(from.get()) != CAIRO_STATUS_SUCCESS) return;
  cairo_t* cr = canvas.cr.get();
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_surface(cr, from.get(), x, y);
  // Nearest filtering at an integer offset copies pixels without resampling.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint_with_alpha(cr, opacity);
  cairo_surface_flush(canvas.surface.get());
}

void draw_pixmap_transformed(Pixmap& target, const Pixmap& source, const Transform& transform, float opacity) {
  opacity = std::clamp(opacity, 0.0f, 1.0f);
  if (!(opacity > 0) || !usable(transform)) return;
  Canvas canvas(surface_of(target));
  SurfacePtr from(surface_of(source));
  if (!canvas || cairo_surface_status(from.get()) != CAIRO_STATUS_SUCCESS) return;
  cairo_t* cr = canvas.cr.get();
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  set_transform(cr, transform);
  cairo_set_source_surface(cr, from.get(), 0, 0);
  // A resampling filter for scaled or rotated images; the clip below confines painting to the
  // source's transformed rectangle.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
  cairo_rectangle(cr, 0, 0, source.width(), source.height());
  cairo_clip(cr);
  cairo_paint_with_alpha(cr, opacity);
  cairo_surface_flush(canvas.surface.get());
}

}  // namespace hoplark::look
