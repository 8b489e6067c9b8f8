// Colours as the installer writes them (#RRGGBB with an opacity), and the
// rounding rule that every length and channel of the installer follows.
#pragma once

#include <cstdint>

namespace hoplark::look {

// Rounds to the nearest integer, halves away from zero; values beyond the
// 32-bit range saturate and NaN gives 0.
std::int32_t round_to_i32(double value);

// The rasteriser's colour: straight (not premultiplied) channels in 0..1.
struct PaintColor {
  float r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const PaintColor&, const PaintColor&) = default;
};

struct Color {
  std::uint8_t r = 0, g = 0, b = 0;
  float opacity = 1;

  // 0xRRGGBB as the screens write it.
  static constexpr Color hex(std::uint32_t rgb, float opacity = 1) {
    return Color{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                 static_cast<std::uint8_t>(rgb), opacity};
  }

  // The colour a fraction t (clamped to 0..1) of the way from a to b; the
  // opacity moves the same way without clamping.
  static Color lerp(Color a, Color b, float t);
  // Opacity reaches the rasteriser in steps of 1/255, so one under 0.5/255
  // paints nothing.
  PaintColor to_paint() const;
  Color with_opacity(float k) const;

  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace hoplark::look
