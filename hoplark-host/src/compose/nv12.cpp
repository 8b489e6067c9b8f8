/*
 * Converts BGRA pixels to BT.709 limited-range NV12 with bilinear scaling in fixed point.
 * Nv12Scaler::convert calls prepare, which rebuilds the column and row taps and the two RGB row
 * buffers only when a size changes. It then scales output rows in pairs with scale_row, writes
 * luma for both rows, and averages each 2x2 block into one interleaved U,V pair. Nv12Image keeps
 * the luma plane followed by the chroma plane in one buffer.
 */
#include "compose/nv12.h"

#include <algorithm>
#include <cmath>

namespace hoplark::host {

namespace {

// BT.709 weights folded with the studio range's scale, in 1/65536.
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
// Limited range gives luma 219 steps from 16 and chroma 224 steps around 128.
constexpr double kLuma = 219.0 / 255.0, kChroma = 224.0 / 255.0;
// Scales to 16.16 fixed point, rounding half away from zero.
constexpr std::int32_t fixed(double v) { return static_cast<std::int32_t>(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }
constexpr std::int32_t kYr = fixed(kKr * kLuma), kYg = fixed(kKg * kLuma), kYb = fixed(kKb * kLuma);
constexpr std::int32_t kUr = fixed(-kKr / (2 * (1 - kKb)) * kChroma), kUg = fixed(-kKg / (2 * (1 - kKb)) * kChroma),
                       kUb = fixed(0.5 * kChroma);
constexpr std::int32_t kVr = fixed(0.5 * kChroma), kVg = fixed(-kKg / (2 * (1 - kKr)) * kChroma),
                       kVb = fixed(-kKb / (2 * (1 - kKr)) * kChroma);
constexpr std::int32_t kHalf = 1 << 15;

std::uint8_t luma_of(std::int32_t r, std::int32_t g, std::int32_t b) {
  // Adding kHalf before the shift rounds to nearest; white 255,255,255 gives 16 + 219 = 235, black
  // gives 16.
  return static_cast<std::uint8_t>(16 + ((kYr * r + kYg * g + kYb * b + kHalf) >> 16));
}
std::uint8_t u_of(std::int32_t r, std::int32_t g, std::int32_t b) {
  // For a grey the weighted sum is close enough to zero that U and V both come out at 128.
  return static_cast<std::uint8_t>(128 + ((kUr * r + kUg * g + kUb * b + kHalf) >> 16));
}
std::uint8_t v_of(std::int32_t r, std::int32_t g, std::int32_t b) {
  return static_cast<std::uint8_t>(128 + ((kVr * r + kVg * g + kVb * b + kHalf) >> 16));
}

}  // namespace

Yuv bt709_limited(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {luma_of(r, g, b), u_of(r, g, b), v_of(r, g, b)}; }

Nv12Image::Nv12Image(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
  // Luma takes width * height bytes, then chroma_rows rows of chroma_stride bytes; every byte
  // starts at 0.
  bytes_.assign(std::size_t{width} * height + chroma_stride() * chroma_rows(), 0);
}

void Nv12Scaler::prepare(const BgraPixels& source, const Nv12Image& out) {
  // Taps depend only on these four sizes, so an unchanged set keeps the ones already built.
  if (source.width == source_width_ && source.height == source_height_ && out.width() == out_width_ &&
      out.height() == out_height_)
    return;
  source_width_ = source.width;
  source_height_ = source.height;
  out_width_ = out.width();
  out_height_ = out.height();
  // Output pixel centres mapped onto the source, clamped at its edges.
  auto taps = [](std::uint32_t from, std::uint32_t to, std::uint32_t step) {
    std::vector<Tap> t(to);
    for (std::uint32_t i = 0; i < to; ++i) {
      // Maps centres: 4 source columns into 2 puts output 0 at 0.5 * 4 / 2 - 0.5 = 0.5, so weight
      // 128 between columns 0 and 1.
      double at = (i + 0.5) * from / to - 0.5;
      at = std::clamp(at, 0.0, static_cast<double>(from - 1));
      auto first = static_cast<std::uint32_t>(at);
      // At the last source pixel the second tap repeats the first, so reads stay inside the
      // source.
      auto second = std::min(first + 1, from - 1);
      // Offsets are premultiplied by step: 4 bytes per BGRA column, 1 per row, because scale_row
      // multiplies row taps by the stride itself.
      t[i] = {first * step, second * step, static_cast<std::uint32_t>(std::lround((at - first) * 256))};
    }
    return t;
  };
  columns_ = taps(source.width, out_width_, 4);
  rows_ = taps(source.height, out_height_, 1);
  // Both RGB row buffers hold three bytes per output pixel.
  upper_.assign(std::size_t{out_width_} * 3 + 3, 0);
  lower_.assign(upper_.size(), 0);
}

void Nv12Scaler::scale_row(const BgraPixels& source, std::uint32_t y, std::uint8_t* rgb) const {
  const Tap& ty = rows_[y];
  const std::uint8_t* above = source.data + ty.first * source.stride;
  const std::uint8_t* below = source.data + ty.second * source.stride;
  std::uint32_t wy = ty.weight;
  for (const Tap& tx : columns_) {
    const std::uint8_t* a = above + tx.first;
    const std::uint8_t* b = above + tx.second;
    const std::uint8_t* c = below + tx.first;
    const std::uint8_t* d = below + tx.second;
    std::uint32_t wx = tx.weight;
    for (int ch = 2; ch >= 0; --ch) {  // red, green, blue out of blue, green, red
      // Each axis's weights sum to 256, so the blend is in 1/65536; adding 32768 rounds before the
      // shift, and 255 × 256 × 256 fits in 32 bits.
      std::uint32_t top = a[ch] * (256 - wx) + b[ch] * wx;
      std::uint32_t bottom = c[ch] * (256 - wx) + d[ch] * wx;
      *rgb++ = static_cast<std::uint8_t>((top * (256 - wy) + bottom * wy + 32768) >> 16);
    }
  }
}

void Nv12Scaler::convert(const BgraPixels& source, Nv12Image& out) {
  // An empty source or output leaves out untouched.
  if (source.width == 0 || source.height == 0 || out.width() == 0 || out.height() == 0) return;
  prepare(source, out);
  auto luma = out.luma();
  auto chroma = out.chroma();
  std::uint32_t w = out.width();
  for (std::uint32_t y = 0; y < out.height(); y += 2) {
    scale_row(source, y, upper_.data());
    // With an odd height the last row has no partner, and its chroma averages the upper row with
    // itself.
    bool pair = y + 1 < out.height();
    if (pair) scale_row(source, y + 1, lower_.data());
    const std::uint8_t* lower = pair ? lower_.data() : upper_.data();
    std::uint8_t* luma_row = &luma[std::size_t{y} * w];
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = &upper_[std::size_t{x} * 3];
      luma_row[x] = luma_of(p[0], p[1], p[2]);
    }
    if (pair) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* p = &lower_[std::size_t{x} * 3];
        luma_row[w + x] = luma_of(p[0], p[1], p[2]);
      }
    }
    std::uint8_t* chroma_row = &chroma[std::size_t{y / 2} * out.chroma_stride()];
    for (std::uint32_t x = 0; x < w; x += 2) {
      // At an odd width the last column pairs with itself.
      std::uint32_t right = x + 1 < w ? x + 1 : x;
      std::int32_t sum[3];
      for (int ch = 0; ch < 3; ++ch) {
        // Averages the four samples with rounding: +2, then /4.
        sum[ch] = (upper_[x * 3 + ch] + upper_[right * 3 + ch] + lower[x * 3 + ch] + lower[right * 3 + ch] + 2) / 4;
      }
      // NV12 interleaves U then V for each 2x2 block.
      chroma_row[x] = u_of(sum[0], sum[1], sum[2]);
      chroma_row[x + 1] = v_of(sum[0], sum[1], sum[2]);
    }
  }
}

}  // namespace hoplark::host
