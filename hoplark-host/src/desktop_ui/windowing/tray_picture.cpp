/*
 * Rasterises the tray's tree icon from outlines in design units. The trunk is a quadratic curve
 * from foot to crown, widened along its normal. Each leaf is a pair of quadratic curves from the
 * crown to a tip. Two discs round off the crown and foot joins. render_tray_icon maps 16 samples
 * per pixel onto a 16-unit grid and then into design units, and the number of samples that land on
 * the tree or on the connection badge sets the pixel's alpha.
 */
#include "windowing/tray_picture.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace hoplark::host {

namespace {

// The crown is where every leaf starts and the trunk ends; the trunk bend is the control point of
// the trunk's curve.
constexpr DesignPoint kCrown{548, 440};
constexpr DesignPoint kFoot{452, 908};
constexpr DesignPoint kTrunkBend{486, 680};
// Squared so that on_tree can compare squared distances without taking a root.
constexpr double kCrownRadiusSquared = 40.0 * 40.0;
constexpr double kFootRadiusSquared = 44.0 * 44.0;

struct Leaf {
  double tip_x, tip_y, bend, width;
};
// Per leaf: the tip in design units. Bend is how far the outer control point sits from the
// crown-tip midpoint along the normal; width is how far the inner control point sits back from the
// outer one.
constexpr std::array<Leaf, 7> kLeaves{{
    {800, 716, 250, 172},
    {912, 512, 206, 158},
    {862, 262, 124, 128},
    {612, 136, 62, 104},
    {258, 232, 124, 128},
    {170, 478, 206, 158},
    {268, 700, 250, 172},
}};

// The picture's square: design x 107..977 and y 90..960 on a 16-unit grid.
constexpr double kDesignLeft = 107, kDesignTop = 90, kDesignSide = 870, kGrid = 16;
// The badge centre and radius are in grid units, in the lower right. Samples between kBadgeRadius
// and kBadgeClearRadius stay empty, leaving a gap between the dot and the tree.
constexpr double kBadgeX = 13, kBadgeY = 13, kBadgeRadius = 2.6, kBadgeClearRadius = 3.6;
constexpr std::array<std::uint8_t, 3> kBadgeColour{0, 120, 212};

// A point on the quadratic Bezier curve: t = 0 gives a, t = 1 gives c, and t = 0.5 gives (a + 2b +
// c) / 4.
DesignPoint quad(DesignPoint a, DesignPoint b, DesignPoint c, double t) {
  const double u = 1 - t;
  return {u * u * a.x + 2 * t * u * b.x + t * t * c.x, u * u * a.y + 2 * t * u * b.y + t * t * c.y};
}

// The box lets inside() reject distant samples at once; points must not be empty, since front() is
// read.
OutlinePolygon with_bounds(std::vector<DesignPoint> points) {
  OutlinePolygon outline{.points = std::move(points)};
  outline.min_x = outline.max_x = outline.points.front().x;
  outline.min_y = outline.max_y = outline.points.front().y;
  for (const auto& p : outline.points) {
    outline.min_x = std::min(outline.min_x, p.x);
    outline.max_x = std::max(outline.max_x, p.x);
    outline.min_y = std::min(outline.min_y, p.y);
    outline.max_y = std::max(outline.max_y, p.y);
  }
  return outline;
}

std::vector<DesignPoint> trunk_outline() {
  // t runs from 0 to 1 in steps of 1/36, so both ends are sampled: 37 points per side, 74 in all.
  constexpr int kSamples = 37;
  std::vector<DesignPoint> left, right;
  for (int i = 0; i < kSamples; ++i) {
    const double t = i / 36.0;
    const DesignPoint b = quad(kFoot, kTrunkBend, kCrown, t);
    // The curve's derivative; the normal below is this tangent turned a quarter turn and made unit
    // length.
    const double dx = 2 * (1 - t) * (kTrunkBend.x - kFoot.x) + 2 * t * (kCrown.x - kTrunkBend.x);
    const double dy = 2 * (1 - t) * (kTrunkBend.y - kFoot.y) + 2 * t * (kCrown.y - kTrunkBend.y);
    const double length = std::hypot(dx, dy);
    const double nx = -dy / length, ny = dx / length;
    // The half-width tapers from 44 design units at the foot (t = 0) to 26 at the crown (t = 1).
    const double h = 44 - 18 * t;
    left.push_back({b.x + h * nx, b.y + h * ny});
    right.push_back({b.x - h * nx, b.y - h * ny});
  }
  // The right side is appended reversed, so the points form one loop: up one edge and back down
  // the other.
  left.insert(left.end(), right.rbegin(), right.rend());
  return left;
}

std::vector<OutlinePolygon> make_outlines() {
  std::vector<OutlinePolygon> outlines;
  outlines.push_back(with_bounds(trunk_outline()));
  for (const auto& leaf : kLeaves) {
    outlines.push_back(with_bounds(leaf_outline(leaf.tip_x, leaf.tip_y, leaf.bend, leaf.width)));
  }
  return outlines;
}

// Even-odd rule along a horizontal ray.
bool inside(const OutlinePolygon& outline, double x, double y) {
  if (x < outline.min_x || x > outline.max_x || y < outline.min_y || y > outline.max_y) return false;
  bool in = false;
  DesignPoint previous = outline.points.back();
  for (const auto& p : outline.points) {
    // An edge counts when it crosses the sample's y, with one end strictly above, so a vertex
    // lying on the ray is counted once. The crossing must also be to the right of x.
    if ((previous.y > y) != (p.y > y) && x < (previous.x - p.x) * (y - p.y) / (previous.y - p.y) + p.x) in = !in;
    previous = p;
  }
  return in;
}

bool on_tree(std::span<const OutlinePolygon> outlines, double x, double y) {
  const double cx = x - kCrown.x, cy = y - kCrown.y, fx = x - kFoot.x, fy = y - kFoot.y;
  // The discs fill the round ends that the tapered outlines leave open.
  if (cx * cx + cy * cy <= kCrownRadiusSquared || fx * fx + fy * fy <= kFootRadiusSquared) return true;
  return std::ranges::any_of(outlines, [&](const OutlinePolygon& o) { return inside(o, x, y); });
}

}  // namespace

std::span<const OutlinePolygon> tray_icon_outline() {
  // A function-local static, built on the first call and initialised once under the language's
  // rules.
  static const std::vector<OutlinePolygon> outlines = make_outlines();
  return outlines;
}

std::vector<DesignPoint> leaf_outline(double tip_x, double tip_y, double bend, double width) {
  const DesignPoint tip{tip_x, tip_y};
  const double dx = tip.x - kCrown.x, dy = tip.y - kCrown.y;
  const double length = std::hypot(dx, dy);
  double nx = -dy / length, ny = dx / length;
  // Leaves bend upwards on both sides; the top leaf bends to the left.
  if (dx / length > 0) {
    nx = -nx;
    ny = -ny;
  }
  const DesignPoint middle{(kCrown.x + tip.x) / 2, (kCrown.y + tip.y) / 2};
  // c1 bulges out by bend and c2 by bend - width, so width is the leaf's thickness at its middle.
  const DesignPoint c1{middle.x + bend * nx, middle.y + bend * ny};
  const DesignPoint c2{middle.x + (bend - width) * nx, middle.y + (bend - width) * ny};
  std::vector<DesignPoint> points;
  points.reserve(32);
  // Seventeen points from crown to tip along the outer curve, then fifteen back along the inner
  // curve, without repeating either end: 32 points.
  for (int i = 0; i <= 16; ++i) points.push_back(quad(kCrown, c1, tip, i / 16.0));
  for (int i = 1; i <= 15; ++i) points.push_back(quad(tip, c2, kCrown, i / 16.0));
  return points;
}

std::vector<std::uint8_t> render_tray_icon(std::uint32_t size, bool light, bool connected) {
  const std::uint32_t n = std::clamp<std::uint32_t>(size, 1, 256);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(n) * n * 4, 0);
  // Small icons get their thin strokes strengthened.
  const double gain = std::min(1.5, std::max(1.0, 24.0 / n));
  const std::uint8_t ink = light ? 0 : 255;
  // Pixels per grid unit: at n = 32 there are 2, so pixel 26 falls on grid 13, the badge centre.
  const double grid_per_pixel = n / kGrid;
  const auto outlines = tray_icon_outline();
  for (std::uint32_t py = 0; py < n; ++py) {
    for (std::uint32_t px = 0; px < n; ++px) {
      int tree = 0, badge = 0;
      for (int k = 0; k < 4; ++k) {
        for (int l = 0; l < 4; ++l) {
          // The sample centres sit at quarter offsets inside the pixel: 0.125, 0.375, 0.625 and
          // 0.875.
          const double gx = (px + (l + 0.5) / 4) / grid_per_pixel;
          const double gy = (py + (k + 0.5) / 4) / grid_per_pixel;
          if (connected) {
            const double d = std::hypot(gx - kBadgeX, gy - kBadgeY);
            if (d <= kBadgeRadius) {
              ++badge;
              continue;
            }
            // A sample in the clear ring counts for neither the badge nor the tree.
            if (d <= kBadgeClearRadius) continue;
          }
          // Grid 0..16 maps onto design 107..977 on both axes.
          const double x = gx * kDesignSide / kGrid + kDesignLeft;
          const double y = gy * kDesignSide / kGrid + kDesignTop;
          if (on_tree(outlines, x, y)) ++tree;
        }
      }
      if (tree + badge == 0) continue;
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(py) * n + px) * 4];
      // The badge colour wins only when more samples hit the badge than the tree; a tie gives ink.
      if (badge > tree) {
        std::copy(kBadgeColour.begin(), kBadgeColour.end(), p);
      } else {
        p[0] = p[1] = p[2] = ink;
      }
      // For example, 8 of 16 samples at gain 1.5 gives round(0.5 * 1.5 * 255) = 191; at high
      // coverage the gain would pass 255, so the value is clamped.
      const double alpha = std::round((tree + badge) / 16.0 * gain * 255);
      p[3] = static_cast<std::uint8_t>(std::clamp(alpha, 0.0, 255.0));
    }
  }
  return pixels;
}

std::string tray_tip(bool connected) {
  return connected ? "Hoplark, a phone is connected" : "Hoplark";
}

}  // namespace hoplark::host
