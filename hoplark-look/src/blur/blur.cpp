#include "blur/blur.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "draw/paint.h"

namespace hoplark::look {

std::array<int, 3> blur_box_sizes(float sigma) {
  const double s = sigma;
  const double ideal = std::sqrt(12 * s * s / 3 + 1);
  int wl = static_cast<int>(std::floor(ideal));
  if (wl % 2 == 0) wl -= 1;
  wl = std::max(wl, 1);
  const double m = (12 * s * s - 3.0 * wl * wl - 12.0 * wl - 9) / (-4.0 * wl - 4);
  const long boxes_narrow = std::lround(m);
  std::array<int, 3> sizes{};
  for (int i = 0; i < 3; ++i) sizes[static_cast<std::size_t>(i)] = i < boxes_narrow ? wl : wl + 2;
  return sizes;
}

namespace {

// Division by a box's width for every sum the box can give (at most 256
// times the width), as a multiply and shift: floor(n·m / 2^32) with
// m = floor(2^32 / d) + 1 equals floor(n / d) while n·d < 2^32, which holds
// for boxes narrower than 4,096 pixels; wider ones divide.
class BoxDivider {
 public:
  explicit BoxDivider(std::uint32_t divisor)
      : divisor_(divisor), multiplier_((std::uint64_t{1} << 32) / divisor + 1), fast_(divisor < 4096) {}
  std::uint32_t operator()(std::uint32_t n) const {
    return fast_ ? static_cast<std::uint32_t>((n * multiplier_) >> 32) : n / divisor_;
  }

 private:
  std::uint32_t divisor_;
  std::uint64_t multiplier_;
  bool fast_;
};

// The horizontal pass of one box over every row. Pixels outside count as 0
// while the divisor stays 2r + 1.
void horizontal_pass(const std::uint8_t* from, std::uint8_t* to, int width, int height, int r) {
  const BoxDivider divide(2 * static_cast<std::uint32_t>(r) + 1);
  const auto round = static_cast<std::uint32_t>(r);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = from + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    std::uint8_t* out = to + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    std::uint32_t sum = 0;
    for (int k = 0; k <= std::min(r, width - 1); ++k) sum += in[k];
    for (int x = 0; x < width; ++x) {
      out[x] = static_cast<std::uint8_t>(divide(sum + round));
      if (x + r + 1 < width) sum += in[x + r + 1];
      if (x >= r) sum -= in[x - r];
    }
  }
}

// The vertical pass keeps one running sum a column and walks the buffer row by
// row, which keeps its reads in order.
void vertical_pass(const std::uint8_t* from, std::uint8_t* to, int width, int height, int r,
                   std::vector<std::uint32_t>& sums) {
  const BoxDivider divide(2 * static_cast<std::uint32_t>(r) + 1);
  const auto round = static_cast<std::uint32_t>(r);
  const std::size_t w = static_cast<std::size_t>(width);
  sums.assign(w, 0);
  for (int k = 0; k <= std::min(r, height - 1); ++k) {
    const std::uint8_t* row = from + static_cast<std::size_t>(k) * w;
    for (std::size_t x = 0; x < w; ++x) sums[x] += row[x];
  }
  for (int y = 0; y < height; ++y) {
    std::uint8_t* out = to + static_cast<std::size_t>(y) * w;
    for (std::size_t x = 0; x < w; ++x) out[x] = static_cast<std::uint8_t>(divide(sums[x] + round));
    if (y + r + 1 < height) {
      const std::uint8_t* add = from + static_cast<std::size_t>(y + r + 1) * w;
      for (std::size_t x = 0; x < w; ++x) sums[x] += add[x];
    }
    if (y >= r) {
      const std::uint8_t* drop = from + static_cast<std::size_t>(y - r) * w;
      for (std::size_t x = 0; x < w; ++x) sums[x] -= drop[x];
    }
  }
}

}  // namespace

void blur_mask(std::span<std::uint8_t> coverage, int width, int height, float sigma) {
  if (width <= 0 || height <= 0 || !(sigma >= 0.3f)) return;
  const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (coverage.size() < size) return;
  std::vector<std::uint8_t> temporary(size);
  std::vector<std::uint32_t> sums;
  for (int box : blur_box_sizes(sigma)) {
    const int r = std::max((box - 1) / 2, 0);
    if (r == 0) continue;
    horizontal_pass(coverage.data(), temporary.data(), width, height, r);
    vertical_pass(temporary.data(), coverage.data(), width, height, r, sums);
  }
}

void drop_shadow(Pixmap& pixmap, const Path& path, float scale, float dy, float sigma, Color colour) {
  if (!(colour.opacity > 0)) return;
  const auto bounds = path.bounds();
  if (!bounds) return;
  const double pad = std::ceil(3.0 * sigma) + 2;
  const double x0 = std::floor((bounds->left - pad) * scale);
  const double y0 = std::floor((bounds->top + dy - pad) * scale);
  const double x1 = std::ceil((bounds->right + pad) * scale);
  const double y1 = std::ceil((bounds->bottom + dy + pad) * scale);
  const double width = std::max(x1 - x0, 1.0), height = std::max(y1 - y0, 1.0);
  if (!(width <= kMaxBitmapSide && height <= kMaxBitmapSide)) return;
  // A shadow wholly outside the pixmap would draw nothing.
  if (x1 <= 0 || y1 <= 0 || x0 >= pixmap.width() || y0 >= pixmap.height()) return;
  auto mask = Mask::make(static_cast<int>(width), static_cast<int>(height));
  if (!mask) return;
  cover_paths(*mask, std::span(&path, 1),
              Transform::translate(0, dy).then(Transform::scale(scale)).then(Transform::translate(-x0, -y0)));
  blur_mask(mask->bytes(), mask->width(), mask->height(), sigma * scale);
  blit_coverage(pixmap, mask->bytes(), mask->width(), mask->height(), static_cast<int>(x0), static_cast<int>(y0),
                colour, 1);
}

}  // namespace hoplark::look
