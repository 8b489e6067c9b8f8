/*
 * Exercises the shaded fronds behind the installer's card: the seeded random generator,
 * Fronds::build's list of paths, draw_fronds_layer's coverage mask for a card plus its margin, and
 * Fronds::stamp, which tints a pixmap's opaque pixels by that coverage at a scale and card origin.
 * The helpers below make uniform pixmaps and layers so the stamp's arithmetic can be checked pixel
 * by pixel.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "draw/palette.h"
#include "fronds/fronds.h"
#include "look_testing/golden.h"

namespace hoplark::look {
namespace {

// The installer's card and how the scene stamps its shade.
constexpr float kCardWidth = 520, kCardHeight = 640;
using palette::kInk;

// next advances the state and returns (state − 1) / 2^31, so seed 1 steps through states 16807 and
// 282475249; equal seeds give equal sequences, each value in [0, 1).
TEST(MinimalStandardRandomTest, ParkAndMillersSequence) {
  MinimalStandardRandom random(1);
  EXPECT_DOUBLE_EQ(random.next(), 16806 / 2147483648.0);
  EXPECT_DOUBLE_EQ(random.next(), (282475249 - 1) / 2147483648.0);
  for (int i = 3; i < 10000; ++i) random.next();
  // Their published check: the 10,000th state from seed 1.
  EXPECT_DOUBLE_EQ(random.next(), (1043618065 - 1) / 2147483648.0);
  MinimalStandardRandom a(31), b(31);
  for (int i = 0; i < 50; ++i) {
    const double r = a.next();
    EXPECT_EQ(r, b.next());
    EXPECT_GE(r, 0);
    EXPECT_LT(r, 1);
  }
}

TEST(FrondsTest, BuildIsRepeatableAndOnlyAnimationFollowsTime) {
  // Adding 48 matches the layer's size below, a 24-pixel margin round the card. A still build of 4
  // fronds of 86 paths ignores the time; an animated one depends on it.
  const float w = kCardWidth + 48, h = kCardHeight + 48;
  const auto still = Fronds::build(w, h, false, 0);
  EXPECT_EQ(still.size(), 4u * (30 + 56));
  EXPECT_EQ(Fronds::build(w, h, false, 123456), still);
  const auto moving = Fronds::build(w, h, true, 2000);
  EXPECT_EQ(Fronds::build(w, h, true, 2000), moving);
  EXPECT_NE(Fronds::build(w, h, true, 2033.3), moving);
  EXPECT_NE(moving, still);
  // Every root lies outside the layer, every frond reaches into it.
  for (std::size_t frond = 0; frond < 4; ++frond) {
    const Path& first_stem = still[frond * 86];
    const Point root = first_stem.bounds() ? Point{(first_stem.bounds()->left + first_stem.bounds()->right) / 2,
                                                   (first_stem.bounds()->top + first_stem.bounds()->bottom) / 2}
                                           : Point{};
    EXPECT_TRUE(root.x < 0 || root.y < 0 || root.x > w || root.y > h) << frond;
  }
}

// Width and height grow by 48 (520 → 568, 640 → 688); a card 100.5 wide gives 148.5, which becomes
// 149, and a width too large for a mask yields the empty layer.
TEST(FrondsTest, LayerCoversTheCardAndAMargin) {
  const FrondLayer layer = draw_fronds_layer(kCardWidth, kCardHeight, false, 0, 3);
  EXPECT_EQ(layer.width, 568);
  EXPECT_EQ(layer.height, 688);
  ASSERT_EQ(layer.coverage.size(), 568u * 688u);
  int covered = 0;
  for (std::uint8_t v : layer.coverage) covered += v > 0;
  EXPECT_GT(covered, 568 * 688 / 10);
  EXPECT_LT(covered, 568 * 688 * 9 / 10);
  EXPECT_EQ(draw_fronds_layer(100.5f, 10, false, 0, 3).width, 149);
  EXPECT_EQ(draw_fronds_layer(1e9f, 640, false, 0, 3).width, 0);  // no such mask: the empty layer
}

Pixmap opaque(int w, int h, std::uint8_t value, std::uint8_t alpha = 255) {
  auto p = Pixmap::make(w, h);
  for (std::size_t i = 0; i < p->bytes().size(); i += 4) {
    p->bytes()[i] = p->bytes()[i + 1] = p->bytes()[i + 2] = value;
    p->bytes()[i + 3] = alpha;
  }
  return std::move(*p);
}

FrondLayer full_layer(int w, int h, std::uint8_t value) {
  return FrondLayer{std::vector<std::uint8_t>(static_cast<std::size_t>(w * h), value), w, h};
}

// With full coverage and strength 0.07, black over white moves a channel by 0.07·255 = 17.85,
// rounded to 18, leaving 237 of the pixel's own weight; alpha stays 255.
TEST(StampTest, TheStrongestTintMovesAChannel18Of255) {
  Pixmap p = opaque(8, 8, 255);
  Fronds::stamp(full_layer(60, 60, 255), p, 0, 0, 1, Color::hex(0x000000), 0.07f);
  EXPECT_EQ(p.at(3, 3)[0], 255 - 18);
  EXPECT_EQ(p.at(3, 3)[3], 255);
  // In the ink colour: (c·18 + 255·237 + 127) / 255 per channel.
  Pixmap q = opaque(8, 8, 255);
  Fronds::stamp(full_layer(60, 60, 255), q, 0, 0, 2, kInk, 0.07f);
  EXPECT_EQ(q.at(5, 5)[0], (0x0C * 18 + 255 * 237 + 127) / 255);
  EXPECT_EQ(q.at(5, 5)[1], (0x2A * 18 + 255 * 237 + 127) / 255);
  EXPECT_EQ(q.at(5, 5)[2], (0x1A * 18 + 255 * 237 + 127) / 255);
}

// Only opaque pixels are tinted: alpha 249 keeps the pixmap as it was even at strength 1, and zero
// strength or an empty layer changes nothing.
TEST(StampTest, LeavesTranslucentPixelsAndZeroStrengthAlone) {
  Pixmap p = opaque(4, 4, 200, 249);
  const Pixmap before = p;
  Fronds::stamp(full_layer(60, 60, 255), p, 0, 0, 1, Color::hex(0x000000), 1);
  EXPECT_TRUE(std::equal(p.bytes().begin(), p.bytes().end(), before.bytes().begin()));
  Pixmap q = opaque(4, 4, 200);
  Fronds::stamp(full_layer(60, 60, 255), q, 0, 0, 1, Color::hex(0x000000), 0);
  EXPECT_EQ(q.at(1, 1)[0], 200);
  Fronds::stamp(FrondLayer{}, q, 0, 0, 1, Color::hex(0x000000), 1);
  EXPECT_EQ(q.at(1, 1)[0], 200);
  // A tint that would leave a channel above the pixel's alpha is skipped.
  Pixmap r = opaque(4, 4, 250, 250);
  Fronds::stamp(full_layer(60, 60, 255), r, 0, 0, 1, Color::hex(0xFFFFFF), 1);
  EXPECT_EQ(r.at(1, 1)[0], 250);
}

// Layer pixel (24, 24) lies the 24-pixel margin in from the layer's corner, so at scale 1 it lands
// exactly on the card origin passed as (5, 7). At scale 2 it spreads over nearby device pixels,
// darker at (4, 4) than at (3, 3) and gone by (7, 7).
TEST(StampTest, LayerPixel24_24FallsOnTheCardsCorner) {
  FrondLayer layer = full_layer(60, 60, 0);
  layer.coverage[24 * 60 + 24] = 255;
  Pixmap p = opaque(20, 20, 255);
  Fronds::stamp(layer, p, 5, 7, 1, Color::hex(0x000000), 1);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) EXPECT_EQ(p.at(x, y)[0], x == 5 && y == 7 ? 0 : 255) << x << "," << y;
  // At scale 2 the corner's device pixels share it bilinearly.
  Pixmap q = opaque(20, 20, 255);
  Fronds::stamp(layer, q, 4, 4, 2, Color::hex(0x000000), 1);
  EXPECT_LT(q.at(5, 5)[0], 255);
  EXPECT_LT(q.at(4, 4)[0], q.at(3, 3)[0]);
  EXPECT_EQ(q.at(7, 7)[0], 255);
}

// The still shade of the installer's card, and of a narrower card (whose
// fronds are smaller: u = 0.86 against 1.3).
TEST(FrondsGoldenTest, LayerAtTwoWidths) {
  struct Case {
    const char* name;
    float width, height;
  };
  for (const Case& c : {Case{"fronds-520x640", kCardWidth, kCardHeight}, Case{"fronds-320x400", 320, 400}}) {
    // The coverage bytes are turned into a picture and compared with the stored golden image of
    // that name.
    const FrondLayer layer = draw_fronds_layer(c.width, c.height, false, 0, 3);
    EXPECT_TRUE(look_testing::matches(c.name, look_testing::mask_picture(layer.coverage, layer.width, layer.height)))
        << c.name;
  }
}

}  // namespace
}  // namespace hoplark::look
