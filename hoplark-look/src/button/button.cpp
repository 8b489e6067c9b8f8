#include "button/button.h"

#include <algorithm>
#include <cmath>

#include "blur/blur.h"
#include "draw/color.h"
#include "draw/easing.h"
#include "draw/paint.h"
#include "draw/palette.h"

namespace hoplark::look {

namespace {

using palette::kFocus;
using palette::kShadow;
constexpr Color kBase = palette::kButtonBase;
constexpr Color kSide = palette::kDarkGreen;
constexpr Color kFace = palette::kGreen;

void fill_rounded(Pixmap& pixmap, float scale, float x, float y, float w, float h, float radius, Color colour) {
  if (auto path = rounded_rect_path(x, y, w, h, radius)) fill_path(pixmap, *path, colour, scale, Transform{});
}

std::uint8_t towards_white(std::uint8_t c, float amount) {
  return static_cast<std::uint8_t>(std::clamp(round_to_i32(c + (255.0 - c) * amount), 0, 255));
}

}  // namespace

float draw_button(Pixmap& pixmap, float scale, const Rect& rect, const ButtonShape& shape, const ButtonState& state) {
  const auto [x, y, w, h] = rect;
  const float r = shape.radius, d = shape.depth, lip = shape.lip, p = state.press;
  const float e = std::clamp(state.opacity, 0.0f, 1.0f);
  const float offset = (d - 1) * p;
  if (!(e > 0)) return offset;

  if (auto rest = rounded_rect_path(x, y, w, h, r)) {
    const float sigma = std::max((5.5f - 2.9f * p) * d * 0.5f, 0.5f);
    drop_shadow(pixmap, *rest, scale, (3 - 1.8f * p) * d + offset, sigma,
                kShadow.with_opacity(std::min(0.36f * e, 1.0f)));
  }
  fill_rounded(pixmap, scale, x, y + d, w, h, r, kBase.with_opacity(e));
  fill_rounded(pixmap, scale, x - 1, y + offset - 1, w + 2, h + 2, r + 1, kBase.with_opacity(e));
  fill_rounded(pixmap, scale, x, y + offset, w, h, r, kSide.with_opacity(e));
  const float lift = 0.08f * std::clamp(state.hover, 0.0f, 1.0f);
  const Color face{towards_white(kFace.r, lift), towards_white(kFace.g, lift), towards_white(kFace.b, lift), e};
  fill_rounded(pixmap, scale, x, y + offset, w, h - lip * (1 - p / 3), r, face);

  if (state.focused) {
    if (auto ring = rounded_rect_path(x - 5.5f, y + offset - 5.5f, w + 11, h + 11, r + 5.5f)) {
      paint_stroke(pixmap, *ring, solid_paint(kFocus.with_opacity(e)), Stroke{3, 4}, Transform::scale(scale));
    }
  }
  return offset;
}

float spring_level(bool rising, float from, double elapsed) {
  if (rising) {
    constexpr CubicBezier kEaseOut{0, 0, 0.58, 1};
    return from + (1 - from) * static_cast<float>(kEaseOut.ease(std::clamp(elapsed / 60, 0.0, 1.0)));
  }
  constexpr CubicBezier kSpring{0.3, 1.9, 0.55, 1};
  return from * (1 - static_cast<float>(kSpring.ease(std::clamp(elapsed / 280, 0.0, 1.0))));
}

}  // namespace hoplark::look
