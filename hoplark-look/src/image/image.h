// Pictures: decoding a PNG file into a premultiplied pixmap, and resampling
// one to another size (area averaging when shrinking, nearest pixel when
// enlarging).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "draw/raster.h"

namespace hoplark::look {

struct Image {
  // None for anything that does not decode; the reason is dropped.
  static std::optional<Pixmap> decode(std::span<const std::uint8_t> bytes);
  // A width or height of 0 counts as 1; none for a size that cannot be made.
  static std::optional<Pixmap> resample(const Pixmap& image, int width, int height);
};

// Per target pixel, the source pixels it takes and their weights (adding up
// to 1).
std::vector<std::vector<std::pair<int, float>>> resample_weights(int source_length, int target_length);

}  // namespace hoplark::look
