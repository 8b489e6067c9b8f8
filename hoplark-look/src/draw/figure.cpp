/*
 * Produces and paints the swaying Figure. sway turns a time and an amplitude into a pose from sums
 * of sines. figure_strokes bends the trunk and rotates the leaves about the moved crown, giving
 * closed paths in figure units. draw_figure scales those paths into a coverage mask, fills the
 * mask with the two-colour gradient in an offscreen pixmap, and composites that onto the target.
 */
#include "draw/figure.h"

#include <algorithm>
#include <cmath>

#include "draw/paint.h"

namespace hoplark::look {

namespace {

// Per-leaf sway multipliers, largest for the outer leaves and smallest for the middle one,
// symmetric about it.
constexpr double kLeafWeights[7] = {1.15, 1, 0.8, 0.6, 0.8, 1, 1.15};

// The outer edge's control point sits bulge units from the chord's midpoint. The inner edge's
// control point sits thickness units closer, which puts it past the chord when thickness exceeds
// bulge (62 against 104 for the middle leaf).
struct Leaf {
  Point tip;
  float bulge, thickness;
};
constexpr Leaf kLeaves[7] = {
    {{800, 716}, 250, 172}, {{912, 512}, 206, 158}, {{862, 262}, 124, 128}, {{612, 136}, 62, 104},
    {{258, 232}, 124, 128}, {{170, 478}, 206, 158}, {{268, 700}, 250, 172},
};
constexpr Point kFoot{452, 908};
constexpr Point kCrownAtRest{548, 440};

Point add(Point a, Point b) {
  return {a.x + b.x, a.y + b.y};
}
Point sub(Point a, Point b) {
  return {a.x - b.x, a.y - b.y};
}
Point mul(Point a, float k) {
  return {a.x * k, a.y * k};
}

}  // namespace

SwayPose sway(double t, double a) {
  // s stays within -1..1, so the crown moves at most 12 × amplitude sideways and 2 × amplitude in
  // y. dy is never negative for a non-negative amplitude.
  const double s = 0.75 * std::sin(t / 1900) + 0.25 * std::sin(t / 730 + 0.6);
  SwayPose pose;
  pose.dx = static_cast<float>(12 * a * s);
  pose.dy = static_cast<float>(2 * a * std::abs(s));
  for (int k = 0; k < 7; ++k) {
    const double wobble = 0.6 * std::sin(t / 560 + 0.9 * k) + 0.4 * std::sin(t / 310 + 1.53 * k);
    // For leaf 0 at amplitude 1, the angle stays within 1.15 × (0.028 + 0.065) ≈ 0.107 radians.
    pose.angle[k] = static_cast<float>(kLeafWeights[k] * a * (0.028 * wobble + 0.065 * s));
    pose.scale[k] = static_cast<float>(1 + 0.05 * a * std::sin(t / 840 + 1.17 * k));
  }
  return pose;
}

std::vector<Path> figure_strokes(const SwayPose& pose) {
  std::vector<Path> paths;
  const Point shift{pose.dx, pose.dy};
  // The trunk's control point follows only 45% of the crown's displacement, so the middle of the
  // trunk bends less than its top.
  const Point p1 = add(Point{486, 680}, mul(shift, 0.45f));
  const Point crown = add(kCrownAtRest, shift);

  // The trunk: a quadratic curve from the foot to the crown, tapering from a
  // half-width of 44 to 26.
  constexpr int kSamples = 37;
  std::array<Point, kSamples> left, right;
  for (int j = 0; j < kSamples; ++j) {
    const float t = static_cast<float>(j) / 36;
    const float u = 1 - t;
    const Point b = add(add(mul(kFoot, u * u), mul(p1, 2 * u * t)), mul(crown, t * t));
    const Point tangent = add(mul(sub(p1, kFoot), 2 * u), mul(sub(crown, p1), 2 * t));
    const float length = std::max(std::hypot(tangent.x, tangent.y), 0.001f);
    const Point normal{-tangent.y / length, tangent.x / length};
    const float half = 44 - 18 * t;
    left[j] = add(b, mul(normal, half));
    right[j] = sub(b, mul(normal, half));
  }
  Path trunk;
  trunk.move_to(left[0].x, left[0].y);
  for (int j = 1; j < kSamples; ++j) trunk.line_to(left[j].x, left[j].y);
  // The left edge runs from foot to crown, then the right edge runs back down, making one closed
  // outline.
  for (int j = kSamples - 1; j >= 0; --j) trunk.line_to(right[j].x, right[j].y);
  trunk.close();
  paths.push_back(std::move(trunk));

  // Radius 44 matches the trunk's half-width at the foot; the head's 40 is wider than the 26 at
  // the crown.
  if (auto foot = circle_path(kFoot.x, kFoot.y, 44)) paths.push_back(std::move(*foot));
  if (auto head = circle_path(crown.x, crown.y, 40)) paths.push_back(std::move(*head));

  for (int k = 0; k < 7; ++k) {
    const Leaf& leaf = kLeaves[k];
    const Point rest = sub(leaf.tip, kCrownAtRest);
    const float c = std::cos(pose.angle[k]), s = std::sin(pose.angle[k]);
    const Point tip = add(crown, Point{rest.x * c - rest.y * s, rest.x * s + rest.y * c});
    const Point d = sub(tip, crown);
    const float length = std::max(std::hypot(d.x, d.y), 0.001f);
    // The normal never points downwards, so every leaf arches upwards.
    const Point normal = d.x > 0 ? Point{d.y / length, -d.x / length} : Point{-d.y / length, d.x / length};
    const Point middle = mul(add(crown, tip), 0.5f);
    // pose.scale multiplies both control offsets, so the gap between the two edges is thickness ×
    // scale.
    const Point outer = add(middle, mul(normal, leaf.bulge * pose.scale[k]));
    const Point inner = add(middle, mul(normal, (leaf.bulge - leaf.thickness) * pose.scale[k]));
    Path p;
    p.move_to(crown.x, crown.y);
    p.quad_to(outer.x, outer.y, tip.x, tip.y);
    p.quad_to(inner.x, inner.y, crown.x, crown.y);
    p.close();
    paths.push_back(std::move(p));
  }
  return paths;
}

void draw_figure(Pixmap& pixmap, float scale, const Rect& rect, const SwayPose& pose, const FigurePaint& paint,
                 float opacity) {
  // k makes the grid's 830 units span rect.h. With rect.h = 415, k = 0.5 and the figure is 378
  // wide. With scale 1.5, rect.x 10 and rect.w 400, left = (10 + 11) × 1.5 = 31.5.
  const double k = rect.h / 830.0;
  const double figure_width = 756 * k;
  const double left = (rect.x + (rect.w - figure_width) / 2) * scale;
  const double top = static_cast<double>(rect.y) * scale;
  // Rounded up, plus two pixels, so the sub-pixel shift and the anti-aliased edges still fit.
  const double width = std::ceil(figure_width * scale) + 2, height = std::ceil(static_cast<double>(rect.h) * scale) + 2;
  // !(k > 0) also rejects NaN, and the bounds checks keep the int casts below in range.
  if (!(k > 0) || !(width <= kMaxBitmapSide && height <= kMaxBitmapSide)) return;
  if (!(std::abs(left) < 1e9 && std::abs(top) < 1e9)) return;
  auto mask = Mask::make(static_cast<int>(width), static_cast<int>(height));
  auto offscreen = Pixmap::make(static_cast<int>(width), static_cast<int>(height));
  if (!mask || !offscreen) return;

  // The sub-pixel part of the position stays inside the offscreen image, which
  // is then placed on whole pixels.
  const double left_floor = std::floor(left), top_floor = std::floor(top);
  // Moves the grid's corner (164, 128) to the origin before scaling. For left = 31.5, the 0.5 goes
  // into this shift and the image is placed at x = 31.
  const Transform transform = Transform::translate(-164, -128)
                                  .then(Transform::scale(scale * k))
                                  .then(Transform::translate(left - left_floor, top - top_floor));
  const auto paths = figure_strokes(pose);
  cover_paths(*mask, paths, transform);
  // The gradient spans the offscreen pixmap's height in its own pixels, with the top colour at the
  // top.
  if (auto gradient = LinearGradient::make(Point{0, 0}, Point{0, static_cast<float>(height)}, paint.top.to_paint(),
                                           paint.bottom.to_paint())) {
    paint_through_mask(*offscreen, shader_paint(*gradient), *mask);
  }
  draw_pixmap(pixmap, *offscreen, static_cast<int>(left_floor), static_cast<int>(top_floor), opacity);
}

}  // namespace hoplark::look
