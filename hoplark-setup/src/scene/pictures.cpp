/*
 * Draws the picture elements: the Mark sprite with its intro fall or Done-screen pop, and the Done
 * screen's glow, ring and strokes. It also draws the Figure, live or drooping, over a ground
 * shadow, and the hint text with its growing arrow. Timing comes from the frame's clock,
 * milliseconds since the screen's entrance, read through ease_over and progress_between windows. A
 * non-finite clock, which render passes for the outgoing screen and when animations are off, skips
 * the Done animation and shows the hint complete. The Mark is rasterised with its shadows once per
 * pixel size into a sprite cached in Chrome, and each frame blits or transforms that sprite.
 */
#include "scene/pictures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "blur/blur.h"
#include "draw/easing.h"
#include "draw/figure.h"
#include "draw/paint.h"
#include "draw/palette.h"
#include "image/image.h"

namespace hoplark::look::embedded {
extern const unsigned char kMark[];
extern const std::size_t kMarkSize;
}  // namespace hoplark::look::embedded

namespace hoplark::setup {

using look::Color;
using look::CubicBezier;
using look::ease_over;
using look::Keyframes;
using look::Point;
using look::Transform;

namespace {

using look::palette::kCard;
using look::palette::kGlow;
using look::palette::kMarkShadow;
constexpr Color kStroke = look::palette::kGreen;
constexpr Color kHintInk = look::palette::kDarkGreen;
constexpr Color kLiveTop = look::palette::kBrightGreen;
constexpr Color kLiveBottom = look::palette::kTeal;
constexpr Color kDroopBottom = look::palette::kBody;

// The Done screen's three strokes on their 116-unit grid.
constexpr std::array<std::array<Point, 3>, 3> kStrokes = {{
    {{{13, 49}, {22, 44}, {32, 42}}},
    {{{10, 44}, {16, 36}, {24, 30}}},
    {{{5, 41}, {7, 31}, {12, 22}}},
}};

// The same pose every frame, so a non-live Figure does not sway.
look::SwayPose drooping_pose() {
  look::SwayPose pose;
  pose.dx = -14;
  pose.dy = 8;
  pose.angle = {0.12f, 0.14f, 0.16f, -0.05f, -0.16f, -0.14f, -0.12f};
  pose.scale = {0.9f, 0.92f, 0.95f, 1, 0.95f, 0.92f, 0.9f};
  return pose;
}

// Degrees, as the keyframes give them, converted to radians for a rotation-only transform.
Transform rotation(double degrees) {
  const double r = degrees * std::numbers::pi / 180;
  const double c = std::cos(r), s = std::sin(r);
  return Transform{c, s, -s, c, 0, 0};
}

look::Path ellipse_path(float cx, float cy, float rx, float ry) {
  // The standard control-point factor for drawing a quarter ellipse as one cubic, so four cubics
  // trace the whole ellipse from its rightmost point.
  constexpr float k = 0.5522848f;
  look::Path p;
  p.move_to(cx + rx, cy);
  p.cubic_to(cx + rx, cy + k * ry, cx + k * rx, cy + ry, cx, cy + ry);
  p.cubic_to(cx - k * rx, cy + ry, cx - rx, cy + k * ry, cx - rx, cy);
  p.cubic_to(cx - rx, cy - k * ry, cx - k * rx, cy - ry, cx, cy - ry);
  p.cubic_to(cx + k * rx, cy - ry, cx + rx, cy - k * ry, cx + rx, cy);
  p.close();
  return p;
}

void stroke_round(look::Pixmap& target, const look::Path& path, Color colour, float width, float scale) {
  // Path coordinates are window units; Transform::scale maps them to pixels.
  look::paint_stroke(target, path, look::solid_paint(colour), look::Stroke{width, 4, true}, Transform::scale(scale));
}

// The glow, the ring and the strokes around the Done screen's Mark.
void draw_celebration(const ContentFrame& f, float size, const ElementPlace& at) {
  const float s = f.chrome.scale;
  const float cx = at.x + at.width / 2, cy0 = at.y + at.height / 2;
  const double clock = f.clock;
  // The glow radius grows from 0.6 × 155 = 93 to 155 units over 700 ms, starting 120 ms into the
  // screen.
  const float r = static_cast<float>((0.6 + 0.4 * ease_over(CubicBezier{0.2, 0.8, 0.2, 1}, clock, 120, 700)) * 155);
  // Its strength fades in over 500 ms from 120 ms and is then multiplied by pulse, which
  // draw_content keeps between 0.68 and 1.
  const float a = static_cast<float>(ease_over(CubicBezier{0.25, 0.1, 0.25, 1}, clock, 120, 500)) * f.pulse;
  if (auto circle = look::circle_path(cx, cy0, r); circle && a > 0) {
    look::RadialGradient glow{{cx, cy0},
                              r,
                              r,
                              {{0, kGlow.with_opacity(0.46f * a).to_paint()},
                               {0.45f, kGlow.with_opacity(0.24f * a).to_paint()},
                               {0.75f, kGlow.with_opacity(0.07f * a).to_paint()},
                               {1, kGlow.with_opacity(0).to_paint()}}};
    // Clipped by the card mask so the glow stays within the card's rounded shape.
    look::paint_path(f.target, *circle, look::shader_paint(glow), Transform::scale(s), &f.chrome.card_mask);
  }
  // The ring expands once, from 160 ms to 1260 ms, and is not drawn outside that window.
  const double p = look::progress_between(clock, 160, 1100);
  if (p > 0 && p < 1) {
    const double e = CubicBezier{0.15, 0.6, 0.3, 1}.ease(p);
    // The radius starts at 0.56 × size, about 72 units for the 128-unit Mark, and ends 150 units
    // larger.
    const float radius = static_cast<float>(0.56 * size + 150 * e);
    // Opacity falls from 1 to 0 as p runs out, staying below a straight linear fall.
    const float alpha = static_cast<float>(std::pow(1 - p, 1.3));
    if (auto ring = look::circle_path(cx, cy0, radius)) {
      // Two concentric strokes: a wide faint band and a thin brighter line.
      for (auto [width, k] : {std::pair{12.0f, 0.34f * 0.5f}, std::pair{2.5f, 0.9f}}) {
        look::paint_stroke(f.target, *ring, look::solid_paint(kGlow.with_opacity(k * alpha)), look::Stroke{width, 4},
                           Transform::scale(s), &f.chrome.card_mask);
      }
    }
  }
}

void draw_done_strokes(const ContentFrame& f, float size, const ElementPlace& at) {
  // g scales the 116-unit stroke grid to the Mark, enlarged by 1.15; the grid's origin sits 18
  // grid units left of the Mark's right edge and 38 above its top.
  const float g = size / 116 * 1.15f;
  const float gx = at.x + at.width - 18 * g, gy = at.y + at.dy - 38 * g;
  for (std::size_t i = 0; i < kStrokes.size(); ++i) {
    // Strokes start 70 ms apart from 420 ms and each draws in over 300 ms, so the third begins at
    // 560 ms.
    const double q = ease_over(CubicBezier{0.4, 0, 0.2, 1}, f.clock, 420 + 70 * static_cast<double>(i), 300);
    // Nothing is drawn for a stroke before its start.
    if (!(q > 0)) continue;
    const auto& [p0, p1, p2] = kStrokes[i];
    look::Path path;
    path.move_to(gx + p0.x * g, gy + p0.y * g);
    // Each stroke is the quadratic Bézier through its three grid points, sampled at 16 points for
    // parameters 0 to q, so the stroke grows as q rises.
    for (int j = 1; j <= 16; ++j) {
      const float t = static_cast<float>(j * q / 16);
      const float u = 1 - t;
      const float x = u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x;
      const float y = u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y;
      path.line_to(gx + x * g, gy + y * g);
    }
    stroke_round(f.target, path, kStroke, 2.8f, f.chrome.scale);
  }
}

}  // namespace

std::span<const std::uint8_t> mark_picture() {
  return {look::embedded::kMark, look::embedded::kMarkSize};
}

const MarkSprite* mark_sprite(Chrome& chrome, float size) {
  const float s = chrome.scale;
  // Sprites are keyed by the Mark's pixel size, so a new scale or a different Mark size builds
  // another.
  const int px = look::round_to_i32(size * s);
  if (auto it = chrome.mark_sprites.find(px); it != chrome.mark_sprites.end()) return &it->second;
  // With no decoded picture or a non-positive size there is no sprite, and draw_mark then draws no
  // Mark.
  if (!chrome.mark_image || px <= 0) return nullptr;
  auto picture = look::Image::resample(*chrome.mark_image, px, px);
  if (!picture) return nullptr;
  // side is the Mark's rounded size in units and m is a margin of 32% of side, rounded up. For a
  // 128-unit Mark at scale 2: px = 256, side = 128, m = ceil(40.96) = 41, and the sprite is
  // ceil(210 × 2) = 420 pixels square.
  const float side = static_cast<float>(px) / s;
  const float m = std::ceil(0.32f * side);
  const int q = static_cast<int>(std::ceil((2 * m + side) * s));
  auto sprite = look::Pixmap::make(q, q);
  if (!sprite) return nullptr;
  if (auto shape = look::rounded_rect_path(m, m, side, side, 0.225f * side)) {
    // Two shadows of the rounded square behind the Mark go into the sprite before the picture is
    // drawn on top of them.
    look::drop_shadow(*sprite, *shape, s, 0.09f * side, 0.1f * side, kMarkShadow.with_opacity(0.30f));
    look::drop_shadow(*sprite, *shape, s, 0.015f * side, 0.02f * side, kMarkShadow.with_opacity(0.22f));
  }
  const int margin = look::round_to_i32(m * s);
  look::draw_pixmap(*sprite, *picture, margin, margin, 1);
  // The margin is kept so draw_mark can line the picture's top up with the layout box.
  return &chrome.mark_sprites.emplace(px, MarkSprite{std::move(*sprite), margin}).first->second;
}

void draw_mark(const ContentFrame& f, float size, const ElementPlace& at) {
  double theta = 0, k = 1;
  float dy = at.dy, opacity = at.opacity;
  // The Done pop needs animations and a finite clock, so the outgoing copy of a Done screen, drawn
  // with an infinite clock, shows the plain Mark.
  const bool done = f.state == SetupState::Done && f.scene.animations && std::isfinite(f.clock);
  if (f.intro) {
    // It falls from 150 units above, lands, bounces 16 units and lands again.
    const double e = ease_over(CubicBezier{0.33, 0, 0.45, 1}, f.clock, 80, 900);
    dy = static_cast<float>(Keyframes{{{0, -150}, {0.52, 0}, {0.72, -16}, {0.88, 0}, {1, 0}}}.at(e));
    // The tilt starts at −16 degrees and wobbles to rest in step with the bounce, while the
    // opacity is full 40% of the way through.
    theta = Keyframes{{{0, -16}, {0.52, 2}, {0.72, -1.5}, {0.88, 0}, {1, 0}}}.at(e);
    opacity = static_cast<float>(Keyframes{{{0, 0}, {0.4, 1}, {1, 1}}}.at(e));
  } else if (done) {
    draw_celebration(f, size, at);
    const double p = look::progress_between(f.clock, 0, 620);
    const double e = CubicBezier{0.3, 0.7, 0.35, 1}.ease(p);
    // The Mark scales from 0.6 past full size to 1.08, dips to 0.98 and settles at 1 within 620
    // ms, while tilting from −8 to 3 to 0 degrees.
    k = Keyframes{{{0, 0.6}, {0.55, 1.08}, {0.8, 0.98}, {1, 1}}}.at(e);
    theta = Keyframes{{{0, -8}, {0.55, 3}, {1, 0}}}.at(e);
    // Opacity uses the raw p, not the eased e, so the Mark is fully visible 30% into the 620 ms,
    // at 186 ms.
    opacity = at.opacity * static_cast<float>(Keyframes{{{0, 0}, {0.3, 1}, {1, 1}}}.at(p));
  }
  opacity = std::clamp(opacity, 0.0f, 1.0f);
  if (const MarkSprite* sprite = mark_sprite(f.chrome, size)) {
    const float s = f.chrome.scale;
    const int q = sprite->pixmap.width();
    const int px = look::round_to_i32(size * s);
    const float cx = at.x + at.width / 2, cy = at.y + dy + at.height / 2;
    // With no visible rotation or scaling the sprite is blitted at whole-pixel positions;
    // otherwise it is transformed about the Mark's centre.
    if (std::abs(theta) < 0.01 && std::abs(k - 1) < 0.001) {
      look::draw_pixmap(f.target, sprite->pixmap, look::round_to_i32(cx * s - q / 2.0f),
                        look::round_to_i32((at.y + dy) * s) - sprite->margin, opacity);
    } else {
      // Moves the Mark's centre within the sprite (half its width across, the margin plus half the
      // Mark down) to the origin, scales and rotates there, then moves it to the Mark's centre in
      // pixels.
      const Transform t = Transform::translate(-q / 2.0, -(sprite->margin + px / 2.0))
                              .then(Transform::scale(k))
                              .then(rotation(theta))
                              .then(Transform::translate(cx * s, cy * s));
      look::draw_pixmap_transformed(f.target, sprite->pixmap, t, opacity);
    }
  }
  // Strokes are drawn after the Mark so that they lie over it.
  if (done) draw_done_strokes(f, size, at);
}

void draw_figure_element(const ContentFrame& f, float height, bool live, const ElementPlace& at) {
  const float s = f.chrome.scale;
  look::SwayPose pose;
  if (!live) {
    pose = drooping_pose();
  } else if (f.scene.animations) {
    pose = look::sway(f.now, 1);
  }
  const look::FigurePaint paint = live ? look::FigurePaint{kLiveTop, kLiveBottom}
                                       : look::FigurePaint{Color::lerp(kDroopBottom, kCard, 0.25f), kDroopBottom};
  // g maps the figure's 830-unit-high grid to the element height. The width is height × 756 / 830,
  // the aspect that layout also uses, centred in the box.
  const float g = height / 830;
  const float x0 = at.x + (at.width - height * 756 / 830) / 2;
  // The ground shadow is a flat ellipse placed on the figure's grid, so it moves with the entrance
  // offset dy.
  const auto shadow = ellipse_path(x0 + 288 * g, at.y + at.dy + 824 * g - 1, 147.2f * g / 2, 6);
  look::drop_shadow(f.target, shadow, s, 0, 5, kInk.with_opacity(0.16f * at.opacity));
  look::draw_figure(f.target, s, look::Rect{at.x, at.y + at.dy, at.width, height}, pose, paint, at.opacity);
}

void draw_hint(const ContentFrame& f, std::string_view hint) {
  const float s = f.chrome.scale;
  const bool animate = f.scene.animations && std::isfinite(f.clock);
  // Without animations, or with a non-finite clock, the hint and arrow show in full at once;
  // otherwise the text fades in over 420 ms starting at 900 ms.
  const float a = animate ? static_cast<float>(ease_over(CubicBezier{0.25, 0.1, 0.25, 1}, f.clock, 900, 420)) : 1.0f;
  if (!(a > 0)) return;
  // Tilted 3 degrees anticlockwise about its baseline origin.
  const auto mask = look::render_text_mask(hint, kHintType, s, -0.05235988f);
  // Subtracting mask.advance puts the text's right end at x = 486 plus the slide.
  mask.draw_at(f.target, (486 + f.slide) * s - mask.advance, 614 * s, kHintInk, a);

  // The arrow starts 1180 ms in and draws over 520 ms: its first 78% grows the shaft and the rest
  // opens the head.
  const float b = animate ? static_cast<float>(ease_over(CubicBezier{0.4, 0, 0.2, 1}, f.clock, 1180, 520)) : 1.0f;
  if (!(b > 0)) return;
  const float x0 = 496 + f.slide;
  const float u = std::min(b / 0.78f, 1.0f);
  look::Path arrow;
  arrow.move_to(x0, 601.5f);
  for (int j = 1; j <= 24; ++j) {
    const float t = static_cast<float>(j) * u / 24, v = 1 - t;
    // A cubic Bézier with control points (2,6), (16,4), (30,10) and (34,28), sampled at 24 points
    // up to u, then scaled by 1.25 with x measured from 2.
    const float bx = v * v * v * 2 + 3 * v * v * t * 16 + 3 * v * t * t * 30 + t * t * t * 34;
    const float by = v * v * v * 6 + 3 * v * v * t * 4 + 3 * v * t * t * 10 + t * t * t * 28;
    arrow.line_to(x0 + 1.25f * (bx - 2), 594 + 1.25f * by);
  }
  if (b > 0.78f) {
    // h opens the two barbs from the tip as b goes from 0.78 to 1.
    const float h = std::min((b - 0.78f) / 0.22f, 1.0f);
    const Point tip{x0 + 40, 631.5f};
    arrow.move_to(tip.x + h * 6.25f, tip.y - h * 12.5f);
    arrow.line_to(tip.x, tip.y);
    arrow.line_to(tip.x - h * 10, tip.y - h * 8.75f);
  }
  stroke_round(f.target, arrow, kHintInk.with_opacity(a), 2.875f, s);
}

}  // namespace hoplark::setup
