// The installer's drawing primitives on top of the rasteriser: its two path
// shapes, its paints, filling a path in a colour at the window's scale, and
// compositing an 8-bit coverage mask in a colour with exact integer
// arithmetic (text and shadows are drawn that way).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "draw/color.h"
#include "draw/raster.h"

namespace hoplark::look {

// A clockwise rounded rectangle, its radius held to half the shorter side;
// none without width or height.
std::optional<Path> rounded_rect_path(float x, float y, float w, float h, float radius);
// A zero or negative radius still gives a tiny circle.
std::optional<Path> circle_path(float cx, float cy, float radius);

// Anti-aliased, source-over.
Paint solid_paint(Color colour);
Paint shader_paint(const Shader& shader);

// Fills a path built in design pixels under `transform`, then a scale by
// `scale`; nothing for an opacity of 0 or less.
void fill_path(Pixmap& pixmap, const Path& path, Color colour, float scale, const Transform& transform);

// Composites `coverage` (mask_width × mask_height, row-major) in one colour
// onto the pixmap with the mask's top-left pixel at device position (x, y);
// the parts outside the pixmap are skipped.
void blit_coverage(Pixmap& pixmap, std::span<const std::uint8_t> coverage, int mask_width, int mask_height, int x,
                   int y, Color colour, float opacity);

}  // namespace hoplark::look
