// Soft edges: a Gaussian-like blur of an 8-bit coverage mask made of three
// box blurs (its cost does not depend on sigma), and the blurred drop shadow
// of a path.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "draw/color.h"
#include "draw/raster.h"

namespace hoplark::look {

// The widths of the three boxes for a standard deviation of sigma pixels.
std::array<int, 3> blur_box_sizes(float sigma);

// Blurs `width` × `height` bytes (row-major) in place. Nothing happens for an
// empty size, a sigma under 0.3 or a buffer that is too short.
void blur_mask(std::span<std::uint8_t> coverage, int width, int height, float sigma);

// Draws the shadow of `path` (design pixels) moved down by dy, blurred with
// sigma design pixels, in colour.
void drop_shadow(Pixmap& pixmap, const Path& path, float scale, float dy, float sigma, Color colour);

}  // namespace hoplark::look
