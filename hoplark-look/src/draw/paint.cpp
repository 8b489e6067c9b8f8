/*
 * Builds the two path shapes and the source-over paints the screens use, and fills paths at the
 * window scale through the rasteriser. It also composites 8-bit coverage masks into premultiplied
 * pixels with integer arithmetic.
 */
#include "draw/paint.h"

#include <algorithm>

namespace hoplark::look {

std::optional<Path> rounded_rect_path(float x, float y, float w, float h, float radius) {
  if (!(w > 0) || !(h > 0)) return std::nullopt;
  // A negative radius becomes 0, giving square corners.
  const float r = std::max(std::min({radius, w / 2, h / 2}), 0.0f);
  // The usual cubic approximation of a quarter circle.
  const float c = 0.5522848f * r;
  Path p;
  p.move_to(x + r, y);
  p.line_to(x + w - r, y);
  p.cubic_to(x + w - r + c, y, x + w, y + r - c, x + w, y + r);
  p.line_to(x + w, y + h - r);
  p.cubic_to(x + w, y + h - r + c, x + w - r + c, y + h, x + w - r, y + h);
  p.line_to(x + r, y + h);
  p.cubic_to(x + r - c, y + h, x, y + h - r + c, x, y + h - r);
  p.line_to(x, y + r);
  p.cubic_to(x, y + r - c, x + r - c, y, x + r, y);
  p.close();
  return p;
}

std::optional<Path> circle_path(float cx, float cy, float radius) {
  Path p;
  p.add_circle(cx, cy, std::max(radius, 0.01f));
  // The path is empty, and none is returned, only when tracing the circle added nothing.
  if (p.empty()) return std::nullopt;
  return p;
}

Paint solid_paint(Color colour) {
  return Paint{colour.to_paint(), true, Blend::SourceOver};
}

Paint shader_paint(const Shader& shader) {
  return Paint{shader, true, Blend::SourceOver};
}

void fill_path(Pixmap& pixmap, const Path& path, Color colour, float scale, const Transform& transform) {
  if (!(colour.opacity > 0)) return;
  // The given transform applies first and the window scale last, so transform works in design
  // pixels.
  paint_path(pixmap, path, solid_paint(colour), transform.then(Transform::scale(scale)));
}

void blit_coverage(Pixmap& pixmap, std::span<const std::uint8_t> coverage, int mask_width, int mask_height, int x,
                   int y, Color colour, float opacity) {
  const float a = std::clamp(colour.opacity * opacity, 0.0f, 1.0f);
  if (!(a > 0) || mask_width <= 0 || mask_height <= 0) return;
  if (coverage.size() < static_cast<std::size_t>(mask_width) * static_cast<std::size_t>(mask_height)) return;
  // Opacity maps to 0..256, so full coverage at full opacity gives (255 × 256 + 128) >> 8 = 255.
  const int a256 = std::min(round_to_i32(static_cast<double>(a) * 256.0), 256);
  // Columns are clipped once, in 64 bits, so x + mask_width cannot overflow.
  const long long first = std::max(x, 0);
  const long long last = std::min(static_cast<long long>(x) + mask_width, static_cast<long long>(pixmap.width()));
  if (first >= last) return;
  // Division by 255, rounded to nearest.
  const auto div = [](int v) { return (v + 127) / 255; };
  for (int i = 0; i < mask_height; ++i) {
    const long long row = static_cast<long long>(y) + i;
    if (row < 0 || row >= pixmap.height()) continue;
    const std::uint8_t* mask_row = coverage.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(mask_width);
    for (long long px = first; px < last; ++px) {
      const int c = mask_row[px - x];
      if (c == 0) continue;
      const int alpha_in = (c * a256 + 128) >> 8;
      if (alpha_in == 0) continue;
      const int inv = 255 - alpha_in;
      std::uint8_t* p = pixmap.at(static_cast<int>(px), static_cast<int>(row));
      // Source-over alpha. For example, alpha_in 128 over an opaque pixel gives 128 + div(255 ×
      // 127) = 128 + 127 = 255.
      const int alpha = std::min(255, alpha_in + div(p[3] * inv));
      const auto channel = [&](int source, int current) {
        // Each colour channel is capped at the new alpha, which keeps pixels premultiplied.
        return static_cast<std::uint8_t>(std::min(alpha, std::min(255, div(source * alpha_in) + div(current * inv))));
      };
      p[0] = channel(colour.r, p[0]);
      p[1] = channel(colour.g, p[1]);
      p[2] = channel(colour.b, p[2]);
      p[3] = static_cast<std::uint8_t>(alpha);
    }
  }
}

}  // namespace hoplark::look
