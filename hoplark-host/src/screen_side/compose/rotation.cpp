/*
 * Maps a rotation value to the texture coordinates of the target's corners, packs them after a
 * clip rectangle into the shaders' twelve floats, and draws the turned image on the CPU by
 * interpolating those corners at each target pixel's centre and copying the nearest source pixel.
 */
#include "compose/rotation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hoplark::host {

// Each case lists the source point shown at the target's top-left, top-right, bottom-left and
// bottom-right; for kRotation90 the target's top-left shows the source's bottom-left corner.
CornerUvs corner_uvs(std::uint32_t rotation) {
  switch (rotation) {
    case kRotation90:
      return {{0, 1}, {0, 0}, {1, 1}, {1, 0}};
    case kRotation180:
      return {{1, 1}, {0, 1}, {1, 0}, {0, 0}};
    case kRotation270:
      return {{1, 0}, {1, 1}, {0, 0}, {0, 1}};
    default:
      return kIdentityUvs;
  }
}

std::array<float, 12> quad_constants(const ClipRect& rect, const CornerUvs& uvs) {
  return {rect.left,         rect.top,          rect.right,         rect.bottom,
          uvs.top_left.u,    uvs.top_left.v,    uvs.top_right.u,    uvs.top_right.v,
          uvs.bottom_left.u, uvs.bottom_left.v, uvs.bottom_right.u, uvs.bottom_right.v};
}

void draw_upright(const BgraPixels& source, std::uint32_t rotation, BgraView target) {
  // With no source pixels there is nothing to sample, so the target is left as it was.
  if (source.width == 0 || source.height == 0) return;
  auto uvs = corner_uvs(rotation);
  // Floors at times size and clamps to the last index, so a coordinate of exactly 1 stays inside;
  // for size 2, 0.125 gives floor(0.25) = 0.
  auto texel = [](double at, std::uint32_t size) {
    auto i = static_cast<std::int64_t>(std::floor(at * size));
    return static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, std::int64_t{size} - 1));
  };
  for (std::uint32_t y = 0; y < target.height; ++y) {
    double t = (y + 0.5) / target.height;
    for (std::uint32_t x = 0; x < target.width; ++x) {
      double s = (x + 0.5) / target.width;
      // The corners' coordinates interpolated across the quad.
      double u = uvs.top_left.u * (1 - s) * (1 - t) + uvs.top_right.u * s * (1 - t) + uvs.bottom_left.u * (1 - s) * t +
                 uvs.bottom_right.u * s * t;
      // With the kRotation90 corners these sums reduce to u = t and v = 1 - s, so each target row
      // reads one source column.
      double v = uvs.top_left.v * (1 - s) * (1 - t) + uvs.top_right.v * s * (1 - t) + uvs.bottom_left.v * (1 - s) * t +
                 uvs.bottom_right.v * s * t;
      const std::uint8_t* from = source.data + texel(v, source.height) * source.stride + texel(u, source.width) * 4;
      std::memcpy(target.data + y * target.stride + std::size_t{x} * 4, from, 4);
    }
  }
}

}  // namespace hoplark::host
