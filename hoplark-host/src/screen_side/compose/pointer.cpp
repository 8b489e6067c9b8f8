/*
 * Turns a pointer shape's buffer into a PointerImage of premultiplied BGRA pixels plus a per-pixel
 * invert mask, and places such images on pictures. pointer_image_from_shape accepts three kinds
 * and clips width and height to what the pitch and buffer hold and to kPointerSideLimit.
 * convert_pointer_shape then reads each pixel by kind. draw_pointer blends the image onto a BGRA
 * picture on the CPU, and pointer_quad gives the image's rectangle in clip space.
 */
#include "compose/pointer.h"

#include <algorithm>
#include <limits>

#include "base/bytes.h"

namespace hoplark::host {

namespace {

// A monochrome buffer holds the AND mask rows followed by the XOR mask rows, so it has twice the
// pointer's rows.
constexpr std::uint32_t kMonochromeRowLimit = 2 * kPointerSideLimit;

// The bit of column c in row r, most significant bit first; `missing` for a
// byte past the buffer.
bool mask_bit(std::span<const std::uint8_t> bytes, std::uint64_t row, std::uint32_t c, std::uint32_t pitch,
              bool missing) {
  // row is 64-bit so row * pitch cannot overflow; e.g. c = 10 reads byte 1, bit 5.
  std::uint64_t at = row * pitch + c / 8;
  if (at >= bytes.size()) return missing;
  return ((bytes[at] >> (7 - c % 8)) & 1) != 0;
}

// The 32-bit pixel at column c of row r, when it lies wholly in the buffer.
std::optional<std::uint32_t> pixel_at(std::span<const std::uint8_t> bytes, std::uint32_t r, std::uint32_t c,
                                      std::uint32_t pitch) {
  // Read little-endian, so blue is the lowest byte and the top byte is in bits 24-31.
  std::uint64_t at = std::uint64_t{r} * pitch + std::uint64_t{c} * 4;
  if (at + 4 > bytes.size()) return std::nullopt;
  return load_le32(bytes.data() + at);
}

std::uint8_t times_alpha(std::uint32_t v, std::uint32_t a) {
  // v * a / 255, rounded: v = 200 and a = 128 give (25600 + 127) / 255 = 100.
  return static_cast<std::uint8_t>((v * a + 127) / 255);
}

}  // namespace

// True when any pixel inverts the target.
bool PointerImage::has_mask() const {
  return std::any_of(xor_mask.begin(), xor_mask.end(), [](std::uint8_t m) { return m != 0; });
}

PointerImage convert_pointer_shape(PointerShapeKind kind, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t pitch, std::span<const std::uint8_t> bytes) {
  PointerImage out;
  out.width = width;
  out.height = height;
  std::size_t count = std::size_t{width} * height;
  // Both start zeroed, so any pixel the code below does not set stays transparent and does not
  // invert.
  out.pixels.assign(count * 4, 0);
  out.xor_mask.assign(count, 0);
  for (std::uint32_t r = 0; r < height; ++r) {
    for (std::uint32_t c = 0; c < width; ++c) {
      std::size_t i = std::size_t{r} * width + c;
      std::uint8_t* px = &out.pixels[i * 4];
      auto set = [px](std::uint8_t b, std::uint8_t g, std::uint8_t red, std::uint8_t a) {
        px[0] = b;
        px[1] = g;
        px[2] = red;
        px[3] = a;
      };
      switch (kind) {
        case PointerShapeKind::Monochrome: {
          // A missing AND byte counts as 1 and a missing XOR byte as 0, which together leave the
          // pixel transparent.
          bool and_bit = mask_bit(bytes, r, c, pitch, true);
          bool xor_bit = mask_bit(bytes, std::uint64_t{r} + height, c, pitch, false);
          // AND 0 draws an opaque pixel, white or black by the XOR bit; AND 1 with XOR 1 inverts
          // the target; AND 1 with XOR 0 leaves the target as it is.
          if (!and_bit) {
            std::uint8_t v = xor_bit ? 255 : 0;
            set(v, v, v, 255);
          } else if (xor_bit) {
            out.xor_mask[i] = 0xFF;
          }
          break;
        }
        case PointerShapeKind::Color: {
          if (auto p = pixel_at(bytes, r, c, pitch)) {
            // The top byte is alpha and the colour is premultiplied by it here: 0x80FF0000 gives
            // alpha 128 and red 128.
            std::uint32_t a = *p >> 24;
            set(times_alpha(*p & 0xFF, a), times_alpha((*p >> 8) & 0xFF, a), times_alpha((*p >> 16) & 0xFF, a),
                static_cast<std::uint8_t>(a));
          }
          break;
        }
        case PointerShapeKind::MaskedColor: {
          auto p = pixel_at(bytes, r, c, pitch);
          if (!p) break;
          // A top byte of 0 means the colour replaces the target opaquely; otherwise a non-black
          // colour marks the pixel for inversion and black leaves it transparent.
          if ((*p >> 24) == 0) {
            set(static_cast<std::uint8_t>(*p), static_cast<std::uint8_t>(*p >> 8), static_cast<std::uint8_t>(*p >> 16),
                255);
          } else if ((*p & 0x00FF'FFFF) != 0) {
            out.xor_mask[i] = 0xFF;
          }
          break;
        }
      }
    }
  }
  return out;
}

std::optional<PointerImage> pointer_image_from_shape(const PointerShapeInfo& info,
                                                     std::span<const std::uint8_t> bytes) {
  // Any other value of info.type gives no image.
  auto kind = static_cast<PointerShapeKind>(info.type);
  if (kind != PointerShapeKind::Monochrome && kind != PointerShapeKind::Color && kind != PointerShapeKind::MaskedColor)
    return std::nullopt;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // A zero pitch leaves width and height at 0, and so gives no image, without dividing by zero.
  if (info.pitch != 0) {
    std::uint64_t quotient = bytes.size() / info.pitch;
    // Rows the buffer really holds, capped at info.height; e.g. 1000 bytes at pitch 16 give 62
    // rows.
    std::uint32_t rows =
        quotient > std::numeric_limits<std::uint32_t>::max() ? info.height : static_cast<std::uint32_t>(quotient);
    rows = std::min(rows, info.height);
    if (kind == PointerShapeKind::Monochrome) {
      std::uint64_t bits = std::uint64_t{info.pitch} * 8;
      width = static_cast<std::uint32_t>(std::min<std::uint64_t>({info.width, bits, kPointerSideLimit}));
      // For monochrome shapes info.height counts both masks, so the even part of the rows is
      // halved: 64 rows give height 32, and a buffer of 63 rows gives 31.
      height = (std::min(rows, kMonochromeRowLimit) & ~1u) / 2;
    } else {
      // Four bytes per colour pixel bound the width by pitch / 4.
      width = std::min({info.width, info.pitch / 4, kPointerSideLimit});
      height = std::min(rows, kPointerSideLimit);
    }
  }
  if (width == 0 || height == 0) return std::nullopt;
  return convert_pointer_shape(kind, width, height, info.pitch, bytes);
}

ClipRect pointer_quad(std::uint32_t width, std::uint32_t height, std::int32_t x, std::int32_t y, std::uint32_t pw,
                      std::uint32_t ph) {
  // A zero size is taken as 1 so the divisions stay finite.
  double w = width == 0 ? 1.0 : width;
  double h = height == 0 ? 1.0 : height;
  // Pixels map onto -1..1 with y flipped: for width 1920, x = 960 and pw = 32 give left 0 and
  // right 2 * 992 / 1920 - 1 = 0.0333.
  double dx = x, dy = y;
  return {static_cast<float>(2 * dx / w - 1), static_cast<float>(1 - 2 * dy / h),
          static_cast<float>(2 * (dx + pw) / w - 1), static_cast<float>(1 - 2 * (dy + ph) / h)};
}

void draw_pointer(BgraView target, const PointerImage& image, std::int32_t x, std::int32_t y) {
  // The image is clipped to the target in 64-bit so x + image.width cannot overflow; a pointer
  // wholly outside the target gives empty loops.
  std::int64_t x0 = std::max<std::int64_t>(x, 0);
  std::int64_t y0 = std::max<std::int64_t>(y, 0);
  std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + image.width, target.width);
  std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + image.height, target.height);
  for (std::int64_t ty = y0; ty < y1; ++ty) {
    std::uint8_t* row = target.data + static_cast<std::size_t>(ty) * target.stride;
    std::size_t iy = static_cast<std::size_t>(ty - y);
    for (std::int64_t tx = x0; tx < x1; ++tx) {
      std::size_t i = iy * image.width + static_cast<std::size_t>(tx - x);
      const std::uint8_t* src = &image.pixels[i * 4];
      std::uint8_t* dst = row + static_cast<std::size_t>(tx) * 4;
      std::uint32_t keep = 255 - src[3];
      std::uint32_t m = image.xor_mask[i];
      for (int ch = 0; ch < 3; ++ch) {
        // Premultiplied over: source plus target times (1 - alpha), capped at 255. Then m = 0
        // keeps `over`, and m = 255 gives 255 - over, so a transparent inverting pixel turns a
        // target of 200 into 55.
        std::uint32_t over = std::min<std::uint32_t>(255, src[ch] + (dst[ch] * keep + 127) / 255);
        // Inverting blend: mask x (1 - target) + target x (1 - mask).
        dst[ch] = static_cast<std::uint8_t>((m * (255 - over) + over * (255 - m) + 127) / 255);
      }
    }
  }
}

}  // namespace hoplark::host
