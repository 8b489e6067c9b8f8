#include "draw/color.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hoplark::look {

std::int32_t round_to_i32(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(rounded);
}

namespace {

std::uint8_t lerp_channel(std::uint8_t a, std::uint8_t b, float t) {
  const float v = static_cast<float>(a) + (static_cast<float>(b) - static_cast<float>(a)) * t;
  return static_cast<std::uint8_t>(std::clamp(round_to_i32(v), 0, 255));
}

}  // namespace

Color Color::lerp(Color a, Color b, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  return Color{lerp_channel(a.r, b.r, t), lerp_channel(a.g, b.g, t), lerp_channel(a.b, b.b, t),
               a.opacity + (b.opacity - a.opacity) * t};
}

PaintColor Color::to_paint() const {
  const float alpha = static_cast<float>(round_to_i32(std::clamp(opacity, 0.0f, 1.0f) * 255.0));
  return PaintColor{static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f,
                    alpha / 255.0f};
}

Color Color::with_opacity(float k) const {
  Color out = *this;
  out.opacity = std::clamp(opacity * k, 0.0f, 1.0f);
  return out;
}

}  // namespace hoplark::look
