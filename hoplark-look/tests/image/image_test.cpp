/*
 * Exercises image resampling and decoding: resample_weights gives each target pixel a list of
 * (source index, weight) taps, one nearest tap when enlarging or at equal size and overlapping
 * areas when shrinking; Image::resample applies them to premultiplied pixmaps; Image::decode turns
 * PNG bytes into premultiplied RGBA or gives nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_testing/bytes.h"
#include "image/image.h"
#include "look_testing/golden.h"

namespace hoplark::look {
namespace {

using hoplark::base_testing::bytes_of;

TEST(ResampleWeightsTest, OneTapWhenEnlargingAreaWhenShrinking) {
  using Taps = std::vector<std::pair<int, float>>;
  // Enlarging 2 → 5: the source pixel under each target pixel's middle.
  const auto up = resample_weights(2, 5);
  ASSERT_EQ(up.size(), 5u);
  // Each target pixel i takes source floor((i + 0.5)·2 / 5): 0.2, 0.6, 1.0, 1.4 and 1.8 give 0, 0,
  // 1, 1, 1.
  const int centres[] = {0, 0, 1, 1, 1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(up[i], (Taps{{centres[i], 1.0f}})) << i;
  // Equal size copies.
  EXPECT_EQ(resample_weights(3, 3)[2], (Taps{{2, 1.0f}}));
  // Shrinking 5 → 2: d = 2.5; pixel 0 covers 0..2.5, pixel 1 covers 2.5..5.
  const auto down = resample_weights(5, 2);
  // Each weight is the overlap divided by 2.5: sources 0 and 1 lie wholly in 0..2.5 (1 / 2.5 =
  // 0.4) and source 2 half (0.5 / 2.5 = 0.2).
  EXPECT_EQ(down[0], (Taps{{0, 0.4f}, {1, 0.4f}, {2, 0.2f}}));
  EXPECT_EQ(down[1], (Taps{{2, 0.2f}, {3, 0.4f}, {4, 0.4f}}));
  // 512 → 128 averages blocks of four.
  EXPECT_EQ(resample_weights(512, 128)[3], (Taps{{12, 0.25f}, {13, 0.25f}, {14, 0.25f}, {15, 0.25f}}));
  // Whatever the ratio, each target pixel's weights add up to 1.
  for (const auto& taps : resample_weights(7, 3)) {
    float sum = 0;
    for (const auto& [j, w] : taps) sum += w;
    EXPECT_NEAR(sum, 1, 1e-6);
  }
}

// A 512 × 512 picture whose 4 × 4 blocks hold four different pixels.
Pixmap checkered() {
  auto p = Pixmap::make(512, 512);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      std::uint8_t* v = p->at(x, y);
      // Alpha runs 100..250 across a block, red is half of it and green is the block's column
      // index, so each block's mean is known exactly.
      const int k = (x % 4) + 4 * (y % 4);  // 0..15 within a block
      v[3] = static_cast<std::uint8_t>(100 + 10 * k);
      v[0] = static_cast<std::uint8_t>(v[3] / 2);
      v[1] = static_cast<std::uint8_t>(x / 4);
      v[2] = 0;
    }
  }
  return std::move(*p);
}

TEST(ResampleTest, ShrinkingAveragesBlocksAndStaysPremultiplied) {
  const Pixmap source = checkered();
  const auto small = Image::resample(source, 128, 128);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width(), 128);
  // Each target pixel averages one 4 × 4 block: alpha (100 + 250) / 2 = 175, red the mean of 50,
  // 55, ..., 125, and green that block's constant x / 4, which equals the target x.
  for (int y : {0, 77, 127}) {
    for (int x : {0, 5, 127}) {
      const std::uint8_t* v = small->at(x, y);
      EXPECT_EQ(v[3], 175) << x << "," << y;  // mean of 100, 110, ..., 250
      EXPECT_EQ(v[0], 88) << x << "," << y;   // the halves' mean, 87.5, rounds up
      EXPECT_EQ(v[1], x) << x << "," << y;
      EXPECT_LE(v[0], v[3]);
    }
  }
}

TEST(ResampleTest, EnlargingRepeatsTheNearestPixelAndZeroCountsAsOne) {
  const Pixmap source = checkered();
  const auto big = Image::resample(source, 1000, 1000);
  ASSERT_TRUE(big);
  for (int x : {0, 1, 2, 500, 999}) {
    // Nearest source column (x + 0.5)·512 / 1000, kept below 512; target row 10 maps to source row
    // 5 the same way, 10.5·0.512 ≈ 5.4.
    const int from = std::min(static_cast<int>((x + 0.5) * 512 / 1000), 511);
    EXPECT_EQ(std::vector<std::uint8_t>(big->at(x, 10), big->at(x, 10) + 4),
              std::vector<std::uint8_t>(source.at(from, 5), source.at(from, 5) + 4))
        << x;
  }
  const auto dot = Image::resample(source, 0, 0);
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->width(), 1);
  EXPECT_EQ(dot->height(), 1);
  EXPECT_FALSE(Image::resample(source, kMaxBitmapSide + 1, 1));
}

TEST(DecodeTest, GivesPremultipliedRgba) {
  auto straight = Pixmap::make(2, 1);
  // The second pixel has straight alpha 128, so each channel is multiplied by 128/255: 200 → 100,
  // 100 → 50, 50 → 25.
  const std::uint8_t pixels[] = {200, 100, 50, 255, 200, 100, 50, 128};
  std::copy(std::begin(pixels), std::end(pixels), straight->bytes().begin());
  const auto decoded = Image::decode(bytes_of(look_testing::encode_png(*straight)));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width(), 2);
  const std::vector<std::uint8_t> got(decoded->bytes().begin(), decoded->bytes().end());
  EXPECT_EQ(got, (std::vector<std::uint8_t>{200, 100, 50, 255, 100, 50, 25, 128}));
}

TEST(DecodeTest, AnythingElseGivesNone) {
  auto picture = Pixmap::make(16, 16);
  const std::string png = look_testing::encode_png(*picture);
  EXPECT_FALSE(Image::decode({}));
  EXPECT_FALSE(Image::decode(bytes_of("not a picture at all")));
  EXPECT_FALSE(Image::decode(bytes_of(png.substr(0, png.size() / 2))));  // cut short
  // The image data's compressed stream damaged (and with it the chunk's check).
  std::string damaged = png;
  const std::size_t data = damaged.find("IDAT") + 4;
  ASSERT_LT(data, damaged.size());
  damaged[data] = 0;
  EXPECT_FALSE(Image::decode(bytes_of(damaged)));
}

}  // namespace
}  // namespace hoplark::look
