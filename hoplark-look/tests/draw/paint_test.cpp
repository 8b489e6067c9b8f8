/*
 * Exercises the painting helpers on small premultiplied RGBA pixmaps: blit_coverage's integer
 * blend of a colour through an 8-bit coverage mask, with its clipping, then the rounded-rectangle
 * and circle path builders, and fill_path, which applies the transform in design pixels before
 * scaling to device pixels. Results are read back pixel by pixel through the two helpers below.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "draw/paint.h"
#include "draw/raster.h"

namespace hoplark::look {
namespace {

// Widens the four channel bytes to ints so EXPECT_EQ compares and prints them as numbers rather
// than characters.
std::array<int, 4> pixel(const Pixmap& p, int x, int y) {
  const std::uint8_t* v = p.at(x, y);
  return {v[0], v[1], v[2], v[3]};
}

void fill_all(Pixmap& p, std::array<std::uint8_t, 4> v) {
  for (int y = 0; y < p.height(); ++y)
    for (int x = 0; x < p.width(); ++x) std::copy(v.begin(), v.end(), p.at(x, y));
}

TEST(BlitCoverageTest, FollowsItsIntegerFormula) {
  // With a256 = round(a·256), A = (c·a256 + 128) >> 8, inv = 255 − A and
  // div(v) = (v + 127) / 255: alpha = min(255, A + div(alpha·inv)), each
  // colour channel min(alpha, min(255, div(colour·A) + div(channel·inv))).
  struct Case {
    std::array<std::uint8_t, 4> before;
    std::uint8_t coverage;
    Color colour;
    float opacity;
    std::array<int, 4> after;
  };
  // Tracing the last case: the colour's 0.25 times opacity 1 gives a256 = 64, A = (255·64 + 128)
  // >> 8 = 64 and inv = 191; alpha = 64 + div(200·191) = 214, red = div(200·191) = 150, green =
  // div(100·191) = 75, blue = div(255·64) = 64. The sixth case shows the two opacities multiply:
  // 0.25 gives A = (200·64 + 128) >> 8 = 50.
  const Case cases[] = {
      {{0, 0, 0, 0}, 255, Color::hex(0x1F8A51), 1, {0x1F, 0x8A, 0x51, 255}},       // writes exactly the colour
      {{255, 255, 255, 255}, 128, Color::hex(0x000000), 1, {127, 127, 127, 255}},  // about half
      {{255, 255, 255, 255}, 255, Color::hex(0xFF0000), 0.5f, {255, 127, 127, 255}},
      {{10, 20, 30, 40}, 1, Color::hex(0xFFFFFF), 1, {11, 21, 31, 41}},     // A = 1
      {{10, 20, 30, 40}, 1, Color::hex(0xFFFFFF), 0.4f, {10, 20, 30, 40}},  // A = 0: untouched
      {{0, 0, 0, 0}, 200, Color::hex(0xFFFFFF, 0.5f), 0.5f, {50, 50, 50, 50}},
      {{200, 100, 0, 200}, 255, Color::hex(0x0000FF, 0.25f), 1, {150, 75, 64, 214}},
  };
  for (const Case& c : cases) {
    auto p = Pixmap::make(1, 1);
    fill_all(*p, c.before);
    const std::uint8_t mask[] = {c.coverage};
    blit_coverage(*p, mask, 1, 1, 0, 0, c.colour, c.opacity);
    EXPECT_EQ(pixel(*p, 0, 0), c.after) << int{c.coverage} << " " << c.opacity;
  }
}

TEST(BlitCoverageTest, ClipsOnEverySideAndSkipsZeroes) {
  // A 3 × 3 mask of 255 placed so that only part lies inside a 4 × 4 pixmap.
  const std::vector<std::uint8_t> mask(9, 255);
  struct Case {
    int x, y;
    int painted;
  };
  // How much of the 3 × 3 mask lands inside: at (−2, 0) one column of three pixels, at (−1, −1) a
  // 2 × 2 corner, at (1, 1) all nine, and moved three or more off a side none.
  for (const Case c : {Case{-2, 0, 3}, Case{3, 1, 3}, Case{0, -2, 3}, Case{1, 3, 3}, Case{-1, -1, 4}, Case{-3, 0, 0},
                       Case{4, 0, 0}, Case{0, 4, 0}, Case{0, -3, 0}, Case{1, 1, 9}}) {
    auto p = Pixmap::make(4, 4);
    blit_coverage(*p, mask, 3, 3, c.x, c.y, Color::hex(0xFFFFFF), 1);
    int painted = 0;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) painted += pixel(*p, x, y)[3] == 255;
    EXPECT_EQ(painted, c.painted) << c.x << "," << c.y;
  }
  // An all-zero mask, and a mask holding fewer bytes than width × height, each leave the pixels as
  // they were.
  auto p = Pixmap::make(2, 1);
  fill_all(*p, {1, 2, 3, 4});
  const std::uint8_t zero[] = {0, 0};
  blit_coverage(*p, zero, 2, 1, 0, 0, Color::hex(0xFFFFFF), 1);
  EXPECT_EQ(pixel(*p, 1, 0), (std::array<int, 4>{1, 2, 3, 4}));
  blit_coverage(*p, std::span<const std::uint8_t>(zero, 1), 2, 1, 0, 0, Color::hex(0xFFFFFF), 1);  // too short
  EXPECT_EQ(pixel(*p, 0, 0), (std::array<int, 4>{1, 2, 3, 4}));
}

// The contour starts at (x + r, y) and runs its top edge to (x + w − r, y), so (10, 20, 100, 40,
// 8) gives (18, 20) and (102, 20). A zero or negative side gives no path, a negative radius counts
// as 0, and a radius of 50 on a 40-high box is held to 20.
TEST(RoundedRectTest, ContourAndRadiusLimits) {
  EXPECT_FALSE(rounded_rect_path(0, 0, 0, 10, 2));
  EXPECT_FALSE(rounded_rect_path(0, 0, 10, -1, 2));
  const auto rect = rounded_rect_path(10, 20, 100, 40, 8);
  ASSERT_TRUE(rect);
  using V = Path::Verb;
  const std::vector<V> verbs(rect->verbs().begin(), rect->verbs().end());
  EXPECT_EQ(verbs, (std::vector<V>{V::Move, V::Line, V::Cubic, V::Line, V::Cubic, V::Line, V::Cubic, V::Line, V::Cubic,
                                   V::Close}));
  EXPECT_EQ(rect->points()[0], (Point{18, 20}));
  EXPECT_EQ(rect->points()[1], (Point{102, 20}));
  const Bounds b = *rect->bounds();
  EXPECT_EQ(b.left, 10);
  EXPECT_EQ(b.right, 110);
  EXPECT_EQ(b.bottom, 60);
  // A radius beyond half the height makes a pill: the straight sides vanish.
  const auto pill = rounded_rect_path(0, 0, 100, 40, 50);
  EXPECT_EQ(pill->points()[0], (Point{20, 0}));
  EXPECT_EQ(pill->points()[4], (Point{100, 20}));  // end of the first corner
  EXPECT_EQ(pill->points()[5], (Point{100, 20}));  // the right side has no length
  EXPECT_EQ(rounded_rect_path(0, 0, 10, 10, -3)->points()[0], (Point{0, 0}));
}

// A zero or negative radius is held to 0.01, so the bounds still span the centre ± r.
TEST(CirclePathTest, AnyRadiusGivesAClosedCircle) {
  for (float radius : {40.0f, 0.0f, -5.0f}) {
    const auto circle = circle_path(100, 50, radius);
    ASSERT_TRUE(circle) << radius;
    EXPECT_EQ(circle->verbs().back(), Path::Verb::Close);
    const Bounds b = *circle->bounds();
    const float r = std::max(radius, 0.01f);
    // The rasteriser keeps points in 1/256 of a unit.
    EXPECT_NEAR(b.left, 100 - r, 0.004);
    EXPECT_NEAR(b.right, 100 + r, 0.004);
    EXPECT_NEAR(b.top, 50 - r, 0.004);
    EXPECT_NEAR(b.bottom, 50 + r, 0.004);
  }
}

TEST(FillPathTest, FillsAtScaleAfterTheTransformAndSkipsTransparentColours) {
  auto p = Pixmap::make(40, 40);
  const auto square = rounded_rect_path(2, 2, 6, 6, 0);
  fill_path(*p, *square, Color::hex(0x336699, 0), 2, Transform{});
  EXPECT_EQ(pixel(*p, 8, 8)[3], 0);
  // Moved by (5, 0) in design pixels, then doubled: device 14..26.
  fill_path(*p, *square, Color::hex(0x336699), 2, Transform::translate(5, 0));
  EXPECT_EQ(pixel(*p, 14, 4), (std::array<int, 4>{0x33, 0x66, 0x99, 255}));  // R, G, B, A in that order
  EXPECT_EQ(pixel(*p, 25, 15), (std::array<int, 4>{0x33, 0x66, 0x99, 255}));
  EXPECT_EQ(pixel(*p, 13, 10)[3], 0);
  EXPECT_EQ(pixel(*p, 26, 10)[3], 0);
  EXPECT_EQ(pixel(*p, 20, 16)[3], 0);
  // Half opacity over nothing stays premultiplied.
  auto q = Pixmap::make(4, 4);
  fill_path(*q, *rounded_rect_path(0, 0, 4, 4, 0), Color::hex(0xFF0000, 0.5f), 1, Transform{});
  const auto v = pixel(*q, 1, 1);
  EXPECT_EQ(v[3], 128);
  EXPECT_EQ(v[0], 128);
  EXPECT_EQ(v[1], 0);
}

}  // namespace
}  // namespace hoplark::look
