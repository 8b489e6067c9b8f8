// How a desktop image delivered in the panel's own orientation is drawn
// upright: the texture coordinates of the target's four corners for each
// rotation, the constants of one quad as the compose shaders read them, and
// the CPU reference of the upright drawing (point sampling at pixel centres),
// which the GPU compositor is checked against.
#pragma once

#include <array>
#include <cstdint>

#include "compose/nv12.h"
#include "compose/pointer.h"

namespace hoplark::host {

// Desktop duplication's rotation values.
inline constexpr std::uint32_t kRotationIdentity = 1;
inline constexpr std::uint32_t kRotation90 = 2;
inline constexpr std::uint32_t kRotation180 = 3;
inline constexpr std::uint32_t kRotation270 = 4;

struct Uv {
  float u = 0, v = 0;
  friend bool operator==(const Uv&, const Uv&) = default;
};

// Texture coordinates of the top-left, top-right, bottom-left and
// bottom-right corners of the target.
struct CornerUvs {
  Uv top_left, top_right, bottom_left, bottom_right;
  friend bool operator==(const CornerUvs&, const CornerUvs&) = default;
};

// Any value but the three turns (identity, unspecified) draws as it is.
CornerUvs corner_uvs(std::uint32_t rotation);
inline constexpr CornerUvs kIdentityUvs{{0, 0}, {1, 0}, {0, 1}, {1, 1}};

// The 48 bytes of the quad constant buffer: rect, then the top corners' and
// the bottom corners' texture coordinates.
std::array<float, 12> quad_constants(const ClipRect& rect, const CornerUvs& uvs);

// Draws `source` (the desktop image as duplication gives it) upright over the
// whole of `target`, sampling the nearest source pixel at each target
// pixel's centre, as the compose shaders do.
void draw_upright(const BgraPixels& source, std::uint32_t rotation, BgraView target);

}  // namespace hoplark::host
