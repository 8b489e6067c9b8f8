/*
 * Decodes PNG bytes through libpng's simplified reader into a premultiplied RGBA pixmap. It also
 * resamples pixmaps in two separable passes driven by per-pixel weight lists from
 * resample_weights: area averaging when a side shrinks, and one nearest source pixel when it
 * grows.
 */
#include "image/image.h"

#include <png.h>

#include <algorithm>
#include <cmath>

namespace hoplark::look {

std::optional<Pixmap> Image::decode(std::span<const std::uint8_t> bytes) {
  // libpng's simplified reader reports every failure as a result, so no
  // long jump crosses this code.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Setting the format after begin_read asks libpng to convert whatever the file holds to straight
  // 8-bit RGBA. The size is checked before the cast to int.
  image.format = PNG_FORMAT_RGBA;
  std::optional<Pixmap> pixmap;
  if (image.width <= kMaxBitmapSide && image.height <= kMaxBitmapSide) {
    pixmap = Pixmap::make(static_cast<int>(image.width), static_cast<int>(image.height));
  }
  if (!pixmap) {
    png_image_free(&image);
    return std::nullopt;
  }
  // A row stride of 0 asks for rows packed with no padding, which matches Pixmap's layout.
  if (!png_image_finish_read(&image, nullptr, pixmap->bytes().data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  auto data = pixmap->bytes();
  // Premultiplies in place with rounding: 200 at alpha 128 becomes (25600 + 127) / 255 = 100, and
  // alpha 0 zeroes the colour.
  for (std::size_t i = 0; i < data.size(); i += 4) {
    const unsigned a = data[i + 3];
    if (a == 255) continue;
    for (std::size_t c = 0; c < 3; ++c) data[i + c] = static_cast<std::uint8_t>((data[i + c] * a + 127) / 255);
  }
  return pixmap;
}

std::vector<std::vector<std::pair<int, float>>> resample_weights(int source_length, int target_length) {
  std::vector<std::vector<std::pair<int, float>>> weights(static_cast<std::size_t>(std::max(target_length, 0)));
  if (source_length <= 0 || target_length <= 0) return weights;
  // Target pixel i covers the source span [i·d, (i+1)·d). Shrinking 5 pixels to 2 gives d = 2.5,
  // and pixel 0 takes 0.4, 0.4 and 0.2 of pixels 0..2. Growing 2 to 5 gives d = 0.4, and pixel 2
  // takes pixel 1, the one under its centre 1.0.
  const double d = static_cast<double>(source_length) / target_length;
  for (int i = 0; i < target_length; ++i) {
    const double f = i * d;
    const double g = std::min((i + 1) * d, static_cast<double>(source_length));
    auto& taps = weights[static_cast<std::size_t>(i)];
    if (d <= 1) {
      taps.emplace_back(std::min(static_cast<int>(std::floor((f + g) / 2)), source_length - 1), 1.0f);
      continue;
    }
    for (int j = static_cast<int>(std::floor(f)); j < g && j < source_length; ++j) {
      const double overlap = std::min(j + 1.0, g) - std::max(static_cast<double>(j), f);
      if (overlap > 0) taps.emplace_back(j, static_cast<float>(overlap / d));
    }
  }
  return weights;
}

std::optional<Pixmap> Image::resample(const Pixmap& image, int width, int height) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  auto result = Pixmap::make(width, height);
  // The horizontal pass holds width × source height pixels: no more than a
  // pixmap may.
  if (!result || !Pixmap::fits(width, image.height())) return std::nullopt;
  const int source_width = image.width(), source_height = image.height();
  const auto columns = resample_weights(source_width, width);
  const auto rows = resample_weights(source_height, height);

  // Horizontal pass into floats, unrounded.
  std::vector<float> across(static_cast<std::size_t>(width) * static_cast<std::size_t>(source_height) * 4);
  for (int y = 0; y < source_height; ++y) {
    for (int x = 0; x < width; ++x) {
      float* out = &across[(static_cast<std::size_t>(y) * width + x) * 4];
      for (const auto& [j, w] : columns[static_cast<std::size_t>(x)]) {
        const std::uint8_t* p = image.at(j, y);
        for (int c = 0; c < 4; ++c) out[c] += p[c] * w;
      }
    }
  }

  // In the vertical pass, alpha is clamped to 0..255 and each colour to that alpha, so the result
  // stays valid premultiplied.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float sum[4] = {0, 0, 0, 0};
      for (const auto& [j, w] : rows[static_cast<std::size_t>(y)]) {
        const float* p = &across[(static_cast<std::size_t>(j) * width + x) * 4];
        for (int c = 0; c < 4; ++c) sum[c] += p[c] * w;
      }
      std::uint8_t* out = result->at(x, y);
      const long alpha = std::clamp(std::lround(sum[3]), 0L, 255L);
      for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(std::clamp(std::lround(sum[c]), 0L, alpha));
      out[3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return result;
}

}  // namespace hoplark::look
