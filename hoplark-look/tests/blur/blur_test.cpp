#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "blur/blur.h"
#include "draw/paint.h"

namespace hoplark::look {
namespace {

TEST(BlurBoxesTest, SizesForSigmas) {
  struct Case {
    float sigma;
    std::array<int, 3> sizes;
  };
  for (const Case& c :
       {Case{16, {31, 31, 33}}, Case{3, {5, 5, 7}}, Case{13.75f, {27, 27, 29}}, Case{6.5f, {13, 13, 13}},
        Case{0.6f, {1, 1, 3}}, Case{0.577f, {1, 1, 1}}, Case{1, {1, 1, 3}}, Case{2, {3, 3, 5}}}) {
    EXPECT_EQ(blur_box_sizes(c.sigma), c.sizes) << c.sigma;
  }
}

std::vector<std::uint8_t> dot(int w, int h, int x, int y) {
  std::vector<std::uint8_t> m(static_cast<std::size_t>(w * h), 0);
  m[static_cast<std::size_t>(y * w + x)] = 255;
  return m;
}

TEST(BlurMaskTest, SmallSigmasShortBuffersAndEmptySizesChangeNothing) {
  const auto original = dot(9, 9, 4, 4);
  for (float sigma : {0.29f, 0.5f, 0.577f}) {
    auto m = original;
    blur_mask(m, 9, 9, sigma);
    EXPECT_EQ(m, original) << sigma;
  }
  auto m = original;
  blur_mask(std::span(m).first(80), 9, 9, 3);  // one byte short
  EXPECT_EQ(m, original);
  blur_mask(m, 0, 9, 3);
  EXPECT_EQ(m, original);
  blur_mask(m, 9, 9, 0.6f);  // a box of 3 wide: the dot spreads
  EXPECT_NE(m, original);
}

TEST(BlurMaskTest, ADotSpreadsIntoASymmetricBell) {
  // A bright 5 × 5 dot keeps the bell above the integer rounding.
  constexpr int kSize = 61, kMid = 30;
  std::vector<std::uint8_t> m(static_cast<std::size_t>(kSize * kSize), 0);
  for (int y = kMid - 2; y <= kMid + 2; ++y)
    for (int x = kMid - 2; x <= kMid + 2; ++x) m[static_cast<std::size_t>(y * kSize + x)] = 255;
  blur_mask(m, kSize, kSize, 3);
  const auto at = [&](int x, int y) { return int{m[static_cast<std::size_t>(y * kSize + x)]}; };
  for (int d = 1; d < 15; ++d) {
    EXPECT_EQ(at(kMid + d, kMid), at(kMid - d, kMid)) << d;
    EXPECT_EQ(at(kMid, kMid + d), at(kMid, kMid - d)) << d;
    EXPECT_EQ(at(kMid + d, kMid), at(kMid, kMid + d)) << d;
    EXPECT_EQ(at(kMid + d, kMid + d), at(kMid - d, kMid - d)) << d;
    EXPECT_LE(at(kMid + d, kMid), at(kMid + d - 1, kMid)) << d;
  }
  EXPECT_GT(at(kMid, kMid), at(kMid + 4, kMid));
  EXPECT_GT(at(kMid + 6, kMid), 0);
  EXPECT_EQ(at(kMid + 14, kMid), 0);
}

TEST(BlurMaskTest, AFullMaskKeepsItsInteriorAndFadesAtItsBorder) {
  constexpr int kSize = 80;
  std::vector<std::uint8_t> m(kSize * kSize, 255);
  blur_mask(m, kSize, kSize, 3);  // radii 2, 2, 3: about 7 pixels of fall-off
  const auto at = [&](int x, int y) { return int{m[static_cast<std::size_t>(y * kSize + x)]}; };
  EXPECT_EQ(at(40, 40), 255);
  EXPECT_EQ(at(8, 40), 255);
  EXPECT_LT(at(0, 40), 160);
  EXPECT_LT(at(0, 0), at(0, 40));
  for (int x = 1; x < 8; ++x) EXPECT_GE(at(x, 40), at(x - 1, 40));
}

TEST(BlurMaskTest, OnePixelWideTakesTheRestOfEachWindowAsZero) {
  // Sigma 2: boxes 3, 3 and 5, radii 1, 1 and 2. In a mask one pixel wide the
  // horizontal pass turns every byte v into (v + r) / (2r + 1); in the middle
  // of a uniform column the vertical pass then changes nothing.
  std::vector<std::uint8_t> column(50, 200);
  blur_mask(column, 1, 50, 2);
  EXPECT_EQ(int{column[25]}, (((200 + 1) / 3 + 1) / 3 + 2) / 5);
  // A single pixel: both passes divide.
  for (int v : {0, 1, 100, 255}) {
    std::vector<std::uint8_t> pixel{static_cast<std::uint8_t>(v)};
    blur_mask(pixel, 1, 1, 2);
    int want = v;
    for (int r : {1, 1, 2}) want = ((want + r) / (2 * r + 1) + r) / (2 * r + 1);
    EXPECT_EQ(int{pixel[0]}, want) << v;
  }
}

// The three boxes exactly as described, written plainly: every output pixel
// sums its window, pixels outside counting as 0.
std::vector<std::uint8_t> reference_blur(std::vector<std::uint8_t> m, int w, int h, float sigma) {
  for (int box : blur_box_sizes(sigma)) {
    const int r = std::max((box - 1) / 2, 0);
    std::vector<std::uint8_t> t(m.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int sum = 0;
        for (int k = x - r; k <= x + r; ++k)
          if (k >= 0 && k < w) sum += m[static_cast<std::size_t>(y * w + k)];
        t[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>((sum + r) / (2 * r + 1));
      }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int sum = 0;
        for (int k = y - r; k <= y + r; ++k)
          if (k >= 0 && k < h) sum += t[static_cast<std::size_t>(k * w + x)];
        m[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>((sum + r) / (2 * r + 1));
      }
  }
  return m;
}

TEST(BlurMaskTest, MatchesThePlainArithmeticOnRandomMasks) {
  std::uint32_t seed = 7;
  const auto random_byte = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    const auto v = static_cast<std::uint8_t>(seed >> 24);
    return v < 96 ? std::uint8_t{0} : v > 200 ? std::uint8_t{255} : v;  // runs of empty and full, too
  };
  struct Case {
    int w, h;
    float sigma;
  };
  // Including boxes wider than the mask, and a radius of 130.
  for (const Case& c : {Case{37, 23, 0.6f}, Case{37, 23, 3}, Case{64, 9, 6.5f}, Case{5, 40, 13.75f}, Case{30, 30, 16},
                        Case{90, 3, 75}}) {
    std::vector<std::uint8_t> m(static_cast<std::size_t>(c.w * c.h));
    for (auto& b : m) b = random_byte();
    const auto want = reference_blur(m, c.w, c.h, c.sigma);
    blur_mask(m, c.w, c.h, c.sigma);
    EXPECT_EQ(m, want) << c.w << "x" << c.h << " sigma " << c.sigma;
  }
}

TEST(DropShadowTest, TransparentDrawsNothingAndSigmaZeroIsTheHardShapeMoved) {
  const auto square = rounded_rect_path(10, 10, 20, 20, 0);
  auto p = Pixmap::make(60, 60);
  drop_shadow(*p, *square, 1, 5, 3, Color::hex(0x021A0C, 0));
  for (std::uint8_t b : p->bytes()) ASSERT_EQ(b, 0);
  drop_shadow(*p, *square, 2, 5, 0, Color::hex(0x021A0C));
  EXPECT_EQ(p->at(20, 30)[3], 255);       // (10, 15) design
  EXPECT_EQ(p->at(59, 69 - 11)[3], 255);  // (29.5, 29) design: inside
  EXPECT_EQ(p->at(20, 29)[3], 0);         // just above the moved shape
  const std::uint8_t* v = p->at(30, 40);
  EXPECT_EQ(v[0], 0x02);
  EXPECT_EQ(v[1], 0x1A);
  EXPECT_EQ(v[2], 0x0C);
}

TEST(DropShadowTest, BlurredShadowReachesAboutThreeSigmas) {
  const auto square = rounded_rect_path(20, 20, 20, 20, 0);
  auto p = Pixmap::make(80, 80);
  drop_shadow(*p, *square, 1, 4, 3, Color::hex(0x000000));
  EXPECT_EQ(p->at(30, 34)[3], 255);
  EXPECT_GT(p->at(30, 22)[3], 0);  // above the moved edge at 24
  EXPECT_LT(p->at(30, 22)[3], 128);
  EXPECT_EQ(p->at(30, 12)[3], 0);  // beyond the reach
  EXPECT_EQ(p->at(8, 34)[3], 0);
}

}  // namespace
}  // namespace hoplark::look
