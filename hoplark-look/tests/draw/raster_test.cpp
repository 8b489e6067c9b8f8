/*
 * Exercises the raster layer: which bitmap sizes can be made and how their bytes lie, the order
 * Transform::then composes in, when a linear gradient can be made, coverage masks built from
 * paths, painting through a mask, copying one pixmap onto another and stroking an outline.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "draw/paint.h"
#include "draw/raster.h"

namespace hoplark::look {
namespace {

// Pixels take four bytes in rows with no padding, so a 3 × 2 pixmap has 24 bytes and pixel (2, 1)
// sits (1·3 + 2)·4 = 20 bytes after (0, 0). Each side may reach kMaxBitmapSide, but a square of
// that side is refused by a separate limit on bytes.
TEST(BitmapTest, MakesOnlySizesThatFit) {
  EXPECT_FALSE(Pixmap::make(0, 5));
  EXPECT_FALSE(Mask::make(5, -1));
  EXPECT_FALSE(Mask::make(kMaxBitmapSide + 1, 1));
  EXPECT_FALSE(Pixmap::make(kMaxBitmapSide, kMaxBitmapSide));  // beyond the byte limit
  const auto p = Pixmap::make(3, 2);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytes().size(), 24u);
  EXPECT_EQ(p->at(2, 1) - p->at(0, 0), 20);
}

// then applies the receiver first: (1, 1) moved by 10 is (11, 1), doubled (22, 2); scaling first
// gives (2, 2), then (12, 2).
TEST(TransformTest, TheFirstNamedAppliesFirst) {
  const Transform t = Transform::translate(10, 0).then(Transform::scale(2));
  EXPECT_EQ(t.apply({1, 1}), (Point{22, 2}));
  const Transform u = Transform::scale(2).then(Transform::translate(10, 0));
  EXPECT_EQ(u.apply({1, 1}), (Point{12, 2}));
}

TEST(LinearGradientTest, NeedsTwoDistinctFinitePoints) {
  EXPECT_FALSE(LinearGradient::make({1, 1}, {1, 1}, {}, {}));
  EXPECT_FALSE(LinearGradient::make({0, 0}, {0, NAN}, {}, {}));
  EXPECT_TRUE(LinearGradient::make({0, 0}, {0, 1}, {}, {}));
}

// The first path covers columns 0 and 1, the second runs to width − 0.5 and so half covers the
// last column; where both overlap the coverage still reads 255.
TEST(RasterTest, CoverPathsAccumulatesOnMasksOfAnyWidth) {
  // Widths that are and are not a multiple of four (the rasteriser pads rows).
  for (int width : {8, 7, 5}) {
    auto mask = Mask::make(width, 3);
    std::vector<Path> paths(2);
    paths[0] = *rounded_rect_path(0, 0, 2, 3, 0);
    paths[1] = *rounded_rect_path(0, 0, static_cast<float>(width) - 0.5f, 3, 0);
    cover_paths(*mask, paths, Transform{});
    for (int y = 0; y < 3; ++y) {
      EXPECT_EQ(*mask->at(0, y), 255) << width;
      EXPECT_EQ(*mask->at(2, y), 255) << width;
      EXPECT_NEAR(*mask->at(width - 1, y), 128, 1) << width;  // half a pixel covered
    }
  }
}

// Coverage scales the gradient's alpha: column 0 is full, column 1 about half and column 2
// untouched.
TEST(RasterTest, PaintThroughMaskUsesTheGradientAndTheCoverage) {
  auto mask = Mask::make(3, 4);
  for (int y = 0; y < 4; ++y) {
    *mask->at(0, y) = 255;
    *mask->at(1, y) = 128;
  }
  auto p = Pixmap::make(3, 4);
  const auto gradient =
      LinearGradient::make({0, 0}, {0, 4}, Color::hex(0xFF0000).to_paint(), Color::hex(0x0000FF).to_paint());
  paint_through_mask(*p, shader_paint(*gradient), *mask);
  const std::uint8_t* top = p->at(0, 0);
  const std::uint8_t* bottom = p->at(0, 3);
  EXPECT_EQ(top[3], 255);
  EXPECT_GT(top[0], 200);  // red at the top
  EXPECT_LT(top[2], 55);
  EXPECT_GT(bottom[2], 200);  // blue at the bottom
  EXPECT_NEAR(p->at(1, 0)[3], 128, 1);
  EXPECT_EQ(p->at(2, 0)[3], 0);
}

TEST(RasterTest, DrawPixmapPlacesWholePixelsWithOpacityAndClips) {
  auto source = Pixmap::make(2, 2);
  for (std::uint8_t& b : source->bytes()) b = 255;
  auto target = Pixmap::make(4, 4);
  // Only the source's lower left pixel lands inside, at (3, 0), with alpha 255·0.5 ≈ 128.
  draw_pixmap(*target, *source, 3, -1, 0.5f);
  EXPECT_NEAR(target->at(3, 0)[3], 128, 1);
  EXPECT_EQ(target->at(2, 0)[3], 0);
  EXPECT_EQ(target->at(3, 1)[3], 0);
  draw_pixmap(*target, *source, 0, 0, 0);  // nothing at opacity 0
  EXPECT_EQ(target->at(0, 0)[3], 0);
  draw_pixmap(*target, *source, 0, 0, 7);  // held to 1
  EXPECT_EQ(target->at(1, 1)[3], 255);
}

TEST(RasterTest, StrokeOutlinesTheEdgeOnly) {
  auto p = Pixmap::make(20, 20);
  const auto square = rounded_rect_path(4, 4, 12, 12, 0);
  // A width-2 stroke centred on the edge at x = 4 covers x 3..5 while the inside stays clear.
  paint_stroke(*p, *square, solid_paint(Color::hex(0x0A5FC2)), Stroke{2, 4}, Transform{});
  EXPECT_EQ(p->at(4, 10)[3], 255);  // on the edge (3..5)
  EXPECT_EQ(p->at(3, 10)[3], 255);
  EXPECT_EQ(p->at(10, 10)[3], 0);  // inside stays empty
  EXPECT_EQ(p->at(1, 10)[3], 0);
  EXPECT_EQ(p->at(3, 3)[3], 255);  // miter corner
}

TEST(PathTest, RoundSegmentIsTheStrokeOfALineWithRoundCaps) {
  Path segment;
  // A round segment of width 8 from (10, 10) to (30, 10) fills 4 either side, rows 6..13, and its
  // caps reach x 6 and 33; a zero-length segment of width 4 still becomes a dot of radius 2, right
  // edge 7.
  segment.add_round_segment({10, 10}, {30, 10}, 8);
  EXPECT_EQ(segment.verbs().back(), Path::Verb::Close);
  auto mask = Mask::make(40, 20);
  cover_paths(*mask, std::span(&segment, 1), Transform{});
  const auto at = [&](int x, int y) { return int{*mask->at(x, y)}; };
  EXPECT_EQ(at(20, 9), 255);
  EXPECT_EQ(at(20, 6), 255);  // 4 each side of the line
  EXPECT_EQ(at(20, 13), 255);
  EXPECT_LE(at(20, 5), 2);
  EXPECT_LE(at(20, 14), 2);
  EXPECT_GT(at(33, 9), 200);  // the caps reach 4 beyond both ends
  EXPECT_GT(at(6, 9), 200);
  EXPECT_LE(at(34, 9), 8);
  EXPECT_LE(at(5, 9), 8);
  EXPECT_LT(at(33, 6), 128);  // and are round
  Path dot;
  dot.add_round_segment({5, 5}, {5, 5}, 4);
  EXPECT_NEAR(dot.bounds()->right, 7, 0.01);
}

}  // namespace
}  // namespace hoplark::look
