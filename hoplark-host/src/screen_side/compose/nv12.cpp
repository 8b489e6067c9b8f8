/*
 * Converts BGRA pixels to NV12 in BT.709 studio range with 16.16 fixed-point integer arithmetic.
 * luma_of, u_of and v_of do the colour maths for one colour. bgra_to_nv12 applies them when source
 * and output are the same size, and Nv12Scaler applies them at any size after bilinear scaling.
 * Nv12Scaler::convert calls prepare, which rebuilds the tap tables and buffers only when a size
 * changes. Then, for each pair of output rows, scale_row builds the rows' colours from source rows
 * scaled across, which across keeps in a two-slot cache, and the pair yields two luma rows and one
 * chroma row.
 */
#include "compose/nv12.h"

#include <algorithm>
#include <cmath>

namespace hoplark::host {

namespace {

// BT.709 weights folded with the studio range's scale, in 1/65536.
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
constexpr double kLuma = 219.0 / 255.0, kChroma = 224.0 / 255.0;
// Rounds half away from zero into 16.16 fixed point, so negative weights round the same way as
// positive ones.
constexpr std::int32_t fixed(double v) {
  return static_cast<std::int32_t>(v * 65536.0 + (v < 0 ? -0.5 : 0.5));
}
// Worked: kYr + kYg + kYb is 56284, so white gives (255 * 56284 + 32768) >> 16 = 219 and Y = 16 +
// 219 = 235, while black gives Y = 16.
constexpr std::int32_t kYr = fixed(kKr * kLuma), kYg = fixed(kKg * kLuma), kYb = fixed(kKb * kLuma);
// The U and V weights each sum to about zero, so grey lands on 128; pure blue gives U = 128 +
// ((255 * 28784 + 32768) >> 16) = 240.
constexpr std::int32_t kUr = fixed(-kKr / (2 * (1 - kKb)) * kChroma), kUg = fixed(-kKg / (2 * (1 - kKb)) * kChroma),
                       kUb = fixed(0.5 * kChroma);
constexpr std::int32_t kVr = fixed(0.5 * kChroma), kVg = fixed(-kKg / (2 * (1 - kKr)) * kChroma),
                       kVb = fixed(-kKb / (2 * (1 - kKr)) * kChroma);
// Half of 1 << 16, added before each shift so the result rounds to nearest.
constexpr std::int32_t kHalf = 1 << 15;

std::uint8_t luma_of(std::int32_t r, std::int32_t g, std::int32_t b) {
  return static_cast<std::uint8_t>(16 + ((kYr * r + kYg * g + kYb * b + kHalf) >> 16));
}
std::uint8_t u_of(std::int32_t r, std::int32_t g, std::int32_t b) {
  // The U and V sums can be negative; >> on a negative int32 is an arithmetic shift, so (sum +
  // kHalf) >> 16 still rounds to nearest.
  return static_cast<std::uint8_t>(128 + ((kUr * r + kUg * g + kUb * b + kHalf) >> 16));
}
std::uint8_t v_of(std::int32_t r, std::int32_t g, std::int32_t b) {
  return static_cast<std::uint8_t>(128 + ((kVr * r + kVg * g + kVb * b + kHalf) >> 16));
}

}  // namespace

Yuv bt709_limited(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return {luma_of(r, g, b), u_of(r, g, b), v_of(r, g, b)};
}

void bgra_to_nv12(const BgraPixels& source, Nv12Image& out) {
  const std::uint32_t w = out.width(), h = out.height();
  // On mismatched or empty sizes the function returns with out untouched; the loops below rely on
  // source and out sharing width and height.
  if (w == 0 || h == 0 || source.width != w || source.height != h) return;
  std::uint8_t* luma = out.luma().data();
  std::uint8_t* chroma = out.chroma().data();
  const std::size_t chroma_stride = out.chroma_stride();
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* p = source.data + std::size_t{y} * source.stride;
    std::uint8_t* dst = luma + std::size_t{y} * w;
    // BGRA bytes run blue, green, red, alpha, so red is at offset 2 and alpha is ignored. Luma
    // rows are packed w bytes apart.
    for (std::uint32_t x = 0; x < w; ++x) dst[x] = luma_of(p[4 * x + 2], p[4 * x + 1], p[4 * x]);
  }
  const std::uint32_t pairs = w / 2;
  for (std::uint32_t y = 0; y < h; y += 2) {
    const std::uint8_t* a = source.data + std::size_t{y} * source.stride;
    const std::uint8_t* b = y + 1 < h ? a + source.stride : a;  // an odd last row pairs with itself
    // Chroma row y/2 covers source rows y and y+1, and each two-pixel block writes U then V into
    // two bytes.
    std::uint8_t* dst = chroma + std::size_t{y / 2} * chroma_stride;
    for (std::uint32_t i = 0; i < pairs; ++i) {
      const std::uint8_t *p = a + 8 * i, *q = b + 8 * i;
      // Mean of the 2x2 block, with +2 to round: blues 10, 11, 12 and 13 give (46 + 2) >> 2 = 12.
      std::int32_t bl = (p[0] + p[4] + q[0] + q[4] + 2) >> 2;
      std::int32_t gr = (p[1] + p[5] + q[1] + q[5] + 2) >> 2;
      std::int32_t rd = (p[2] + p[6] + q[2] + q[6] + 2) >> 2;
      dst[2 * i] = u_of(rd, gr, bl);
      dst[2 * i + 1] = v_of(rd, gr, bl);
    }
    if (w % 2 != 0) {  // an odd last column pairs with itself
      const std::uint8_t *p = a + 4 * std::size_t{w - 1}, *q = b + 4 * std::size_t{w - 1};
      // The single column counts twice per row, so this is the rounded mean of its two (or one)
      // pixels.
      std::int32_t bl = (2 * p[0] + 2 * q[0] + 2) >> 2;
      std::int32_t gr = (2 * p[1] + 2 * q[1] + 2) >> 2;
      std::int32_t rd = (2 * p[2] + 2 * q[2] + 2) >> 2;
      dst[2 * pairs] = u_of(rd, gr, bl);
      dst[2 * pairs + 1] = v_of(rd, gr, bl);
    }
  }
}

Nv12Image::Nv12Image(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
  // Luma bytes, then chroma_stride times chroma_rows; e.g. 3x3 gives 9 + 4 * 2 = 17 bytes, all
  // zero.
  bytes_.assign(std::size_t{width} * height + chroma_stride() * chroma_rows(), 0);
}

void Nv12Scaler::prepare(const BgraPixels& source, const Nv12Image& out) {
  // The same sizes as last time keep the tables and cached rows; any change rebuilds them all.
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
      // Centre of output pixel i in source coordinates. For 1920 to 1280, i = 0 gives 0.25, so
      // taps 0 and 1 with weight 64 (byte offsets 0 and 4 across); i = 1279 gives 1918.75, so taps
      // 1918 and 1919 with weight 192.
      double at = (i + 0.5) * from / to - 0.5;
      // Clamping keeps edge pixels inside the source, and from - 1 cannot wrap because convert has
      // already returned for a zero size.
      at = std::clamp(at, 0.0, static_cast<double>(from - 1));
      auto first = static_cast<std::uint32_t>(at);
      // At the last source pixel second equals first, so only one sample is used.
      auto second = std::min(first + 1, from - 1);
      t[i] = {first * step, second * step, static_cast<std::uint32_t>(std::lround((at - first) * 256))};
    }
    return t;
  };
  columns_ = taps(source.width, out_width_, 4);
  rows_ = taps(source.height, out_height_, 1);
  for (auto* planes : {&cached_[0], &cached_[1], &upper_, &lower_}) planes->resize(out_width_);
  // Buffers are sized to the new output width and both cache slots are marked empty, so rows
  // scaled for the old sizes are never reused.
  cached_row_[0] = cached_row_[1] = -1;
}

const Nv12Scaler::Planes& Nv12Scaler::across(const BgraPixels& source, std::uint32_t row, std::int64_t keep) {
  for (int i = 0; i < 2; ++i) {
    if (cached_row_[i] == row) return cached_[i];
  }
  // The slot holding `keep` is not overwritten, so a reference to it that scale_row is holding
  // stays valid; otherwise the two slots take turns.
  std::size_t slot = cached_row_[0] == keep ? 1 : cached_row_[1] == keep ? 0 : next_slot_;
  next_slot_ = slot ^ 1;
  cached_row_[slot] = row;
  Planes& out = cached_[slot];
  const std::uint8_t* line = source.data + row * source.stride;
  const Tap* taps = columns_.data();
  std::uint8_t *r = out.r.data(), *g = out.g.data(), *b = out.b.data();
  for (std::size_t x = 0, n = columns_.size(); x < n; ++x) {
    const std::uint8_t* p = line + taps[x].first;
    const std::uint8_t* q = line + taps[x].second;
    // w is the second sample's share out of 256, and +128 rounds: 100 and 200 with w = 64 give
    // (100 * 192 + 200 * 64 + 128) >> 8 = 125.
    std::uint32_t w = taps[x].weight, v = 256 - w;
    b[x] = static_cast<std::uint8_t>((p[0] * v + q[0] * w + 128) >> 8);
    g[x] = static_cast<std::uint8_t>((p[1] * v + q[1] * w + 128) >> 8);
    r[x] = static_cast<std::uint8_t>((p[2] * v + q[2] * w + 128) >> 8);
  }
  return out;
}

void Nv12Scaler::scale_row(const BgraPixels& source, std::uint32_t y, Planes& out) {
  const Tap& t = rows_[y];
  // keep -1 names no source row.
  const Planes& top = across(source, t.first, -1);
  // With zero weight, or a tap clamped to one row at the edge, there is nothing to blend
  // vertically, so the row scaled across is copied.
  if (t.weight == 0 || t.first == t.second) {
    out.r = top.r;
    out.g = top.g;
    out.b = top.b;
    return;
  }
  // Keeping t.first means filling the bottom row cannot overwrite the slot `top` refers to.
  const Planes& bottom = across(source, t.second, t.first);
  std::uint32_t w = t.weight, v = 256 - w;
  auto blend = [&](const std::vector<std::uint8_t>& above, const std::vector<std::uint8_t>& below,
                   std::vector<std::uint8_t>& into) {
    const std::uint8_t *a = above.data(), *b = below.data();
    std::uint8_t* o = into.data();
    for (std::size_t x = 0, n = into.size(); x < n; ++x)
      o[x] = static_cast<std::uint8_t>((a[x] * v + b[x] * w + 128) >> 8);
  };
  blend(top.r, bottom.r, out.r);
  blend(top.g, bottom.g, out.g);
  blend(top.b, bottom.b, out.b);
}

void Nv12Scaler::convert(const BgraPixels& source, Nv12Image& out) {
  if (source.width == 0 || source.height == 0 || out.width() == 0 || out.height() == 0) return;
  prepare(source, out);
  auto luma = out.luma();
  auto chroma = out.chroma();
  std::uint32_t w = out.width();
  auto luma_row = [&](const Planes& p, std::uint8_t* dst) {
    const std::uint8_t *r = p.r.data(), *g = p.g.data(), *b = p.b.data();
    for (std::uint32_t x = 0; x < w; ++x) dst[x] = luma_of(r[x], g[x], b[x]);
  };
  // Rows go in pairs: chroma row y/2 takes the mean of rows y and y+1, and an odd last row pairs
  // with itself through `lower`.
  for (std::uint32_t y = 0; y < out.height(); y += 2) {
    scale_row(source, y, upper_);
    bool pair = y + 1 < out.height();
    if (pair) scale_row(source, y + 1, lower_);
    const Planes& lower = pair ? lower_ : upper_;
    luma_row(upper_, &luma[std::size_t{y} * w]);
    if (pair) luma_row(lower_, &luma[std::size_t{y + 1} * w]);
    std::uint8_t* chroma_row = &chroma[std::size_t{y / 2} * out.chroma_stride()];
    const std::uint8_t *ur = upper_.r.data(), *ug = upper_.g.data(), *ub = upper_.b.data();
    const std::uint8_t *lr = lower.r.data(), *lg = lower.g.data(), *lb = lower.b.data();
    // Each two-pixel block has one U and one V byte, so the chroma byte index equals x. For an odd
    // width the last block has x = w - 1 and right = x, and it writes bytes w - 1 and w, inside a
    // stride of w + 1.
    for (std::uint32_t x = 0; x < w; x += 2) {
      std::uint32_t right = x + 1 < w ? x + 1 : x;
      auto mean = [x, right](const std::uint8_t* a, const std::uint8_t* b) {
        return static_cast<std::int32_t>((a[x] + a[right] + b[x] + b[right] + 2) / 4);
      };
      std::int32_t r = mean(ur, lr), g = mean(ug, lg), b = mean(ub, lb);
      chroma_row[x] = u_of(r, g, b);
      chroma_row[x + 1] = v_of(r, g, b);
    }
  }
}

}  // namespace hoplark::host
