/*
 * Exercises the text pipeline from outline to pixels: CoverageRaster accumulates exact area
 * coverage from lines and curves, GlyphPath maps outline commands into scaled, flipped and rotated
 * segments, render_text_mask turns a string in a Type into a bordered TextMask with pen-relative
 * offsets and an advance, and TextMask::draw_at places it on a pixmap. TextCache keeps one mask
 * per string and style, and the golden tests draw whole lines and paragraphs and compare them with
 * stored pictures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "look_testing/golden.h"
#include "text/coverage.h"
#include "text/render.h"
#include "text/shape.h"

namespace hoplark::look {
namespace {

// Type's fields in order, as the cache test changes them one by one: family, weight, width, size,
// tracking, line height.
constexpr Type kBody{Family::Archivo, 400, 100, 16, 0, 1.4f};
constexpr Type kTitle{Family::Archivo, 700, 100, 30, -0.02f, 1.1f};
constexpr Type kHand{Family::Hand, 400, 100, 22, 0, 1.2f};

// Coverage is stored row by row, width bytes a row.
int at(const TextMask& m, int x, int y) {
  return m.coverage[static_cast<std::size_t>(y * m.width + x)];
}

TEST(CoverageRasterTest, ExactAreasOfAxisAlignedSquares) {
  // A square on whole pixels covers them fully; one moved by half a pixel
  // covers its edges by half (127.5 rounds to 128) and its corners by a
  // quarter. Either winding gives the same coverage.
  for (bool clockwise : {true, false}) {
    // A square from 1 to 3 fills pixels 1 and 2 completely. From 1.5 to 3.5, a corner pixel is
    // covered half in each direction, 0.25·255 = 63.75 → 64, and a pixel on one edge half, 127.5 →
    // 128.
    CoverageRaster whole(5, 5), half(6, 6);
    const auto square = [clockwise](CoverageRaster& r, float a, float b) {
      if (clockwise) {
        r.line(a, a, b, a), r.line(b, a, b, b), r.line(b, b, a, b), r.line(a, b, a, a);
      } else {
        r.line(a, a, a, b), r.line(a, b, b, b), r.line(b, b, b, a), r.line(b, a, a, a);
      }
    };
    square(whole, 1, 3);
    square(half, 1.5f, 3.5f);
    const auto w = whole.coverage();
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x) {
        const bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
        EXPECT_EQ(w[static_cast<std::size_t>(y * 5 + x)], inside ? 255 : 0) << x << "," << y;
      }
    const auto h = half.coverage();
    EXPECT_EQ(h[1 * 6 + 1], 64);
    EXPECT_EQ(h[1 * 6 + 2], 128);
    EXPECT_EQ(h[2 * 6 + 2], 255);
    EXPECT_EQ(h[2 * 6 + 1], 128);
    EXPECT_EQ(h[3 * 6 + 3], 64);
    EXPECT_EQ(h[4 * 6 + 4], 0);
  }
}

TEST(CoverageRasterTest, SlantedEdgeCoversByArea) {
  // A triangle (1,1) (4,1) (1,4): the pixel (2,2) is cut by the diagonal
  // through its corners, half covered; (1,1) fully; (3,3) not at all.
  CoverageRaster r(6, 6);
  r.line(1, 1, 4, 1);
  r.line(4, 1, 1, 4);
  r.line(1, 4, 1, 1);
  const auto c = r.coverage();
  EXPECT_EQ(c[1 * 6 + 1], 255);
  EXPECT_EQ(c[2 * 6 + 2], 128);
  EXPECT_EQ(c[1 * 6 + 3], 128);
  EXPECT_EQ(c[3 * 6 + 3], 0);
  // A quadratic curve flattened closely: a filled parabola segment has area
  // 2/3 of its bounding box.
  CoverageRaster q(12, 12);
  // The curve's midpoint y is 0.25·11 + 0.5·(−9) + 0.25·11 = 1, so the closed shape fills 2/3 of a
  // 10 × 10 box, about 66.7 pixels of summed coverage.
  q.quad(1, 11, 6, -9, 11, 11);
  q.line(11, 11, 1, 11);
  float sum = 0;
  for (std::uint8_t v : q.coverage()) sum += v / 255.0f;
  EXPECT_NEAR(sum, 2.0f / 3.0f * 10 * 10, 0.5f);
}

TEST(GlyphPathTest, ScalesFlipsRotatesAndClosesContours) {
  std::vector<OutlineSegment> segments;
  // Points are scaled by 0.5, moved to the origin (10, 20) and flipped in y: (4, 0) becomes (12,
  // 20) and (4, 4) becomes (12, 18). Quadratic segments report kind 1 and cubics kind 2, and close
  // adds a line back to the start when the pen is elsewhere.
  GlyphPath plain(segments, 0, 1, 10, 20, 0.5f);
  plain.move_to(0, 0);
  plain.line_to(4, 0);
  plain.quad_to(4, 4, 0, 4);
  plain.close();
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].points, (std::vector<Point>{{10, 20}, {12, 20}}));
  EXPECT_EQ(segments[1].kind, 1u);
  EXPECT_EQ(segments[1].points, (std::vector<Point>{{12, 20}, {12, 18}, {10, 18}}));
  EXPECT_EQ(segments[2].points, (std::vector<Point>{{10, 18}, {10, 20}}));  // the closing line
  // Closing at the start adds nothing; a quarter turn maps (u, v) to (−v, u).
  segments.clear();
  GlyphPath turned(segments, 1, 0, 0, 0, 1);
  turned.move_to(0, 0);
  turned.curve_to(1, 0, 2, 0, 3, 0);
  turned.line_to(0, 0);
  turned.close();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].kind, 2u);
  EXPECT_EQ(segments[0].points.back(), (Point{0, 3}));
}

// An empty string and a string of spaces both give an empty mask with zero offsets; the spaces
// still carry an advance, scale times text_width.
TEST(RenderTest, EmptyAndInklessText) {
  const TextMask empty = render_text_mask("", kBody, 2, 0);
  EXPECT_EQ(empty.width, 0);
  EXPECT_EQ(empty.height, 0);
  EXPECT_TRUE(empty.coverage.empty());
  EXPECT_EQ(empty.advance, 0);
  const TextMask spaces = render_text_mask("   ", kBody, 2, 0);
  EXPECT_EQ(spaces.width, 0);
  EXPECT_EQ(spaces.left, 0);
  EXPECT_EQ(spaces.top, 0);
  EXPECT_NEAR(spaces.advance, 2 * text_width("   ", kBody), 1e-4);
}

// At each scale the ink must leave at least one clear pixel on every side yet start no more than
// two pixels in; top is negative because ink rises above the baseline.
TEST(RenderTest, MaskKeepsAOnePixelBorderAroundItsInk) {
  for (const char* text : {"Hoplark", "j", "H", "Almost ready"}) {
    for (float scale : {1.0f, 1.5f, 2.0f}) {
      const TextMask m = render_text_mask(text, kTitle, scale, 0);
      ASSERT_GT(m.width, 2);
      int first_x = m.width, last_x = -1, first_y = m.height, last_y = -1;
      for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x)
          if (at(m, x, y) > 0) {
            first_x = std::min(first_x, x), last_x = std::max(last_x, x);
            first_y = std::min(first_y, y), last_y = std::max(last_y, y);
          }
      EXPECT_GE(first_x, 1) << text << " " << scale;
      EXPECT_GE(first_y, 1) << text << " " << scale;
      EXPECT_LE(last_x, m.width - 2) << text << " " << scale;
      EXPECT_LE(last_y, m.height - 2) << text << " " << scale;
      EXPECT_LE(first_x, 2) << text << " " << scale;  // and not much more
      EXPECT_LE(first_y, 2) << text << " " << scale;
      EXPECT_LT(m.top, 0) << text;  // ink above the baseline
      EXPECT_NEAR(m.advance, scale * text_width(text, kTitle), 1e-3);
    }
  }
  // "j" reaches left of the pen origin.
  EXPECT_LT(render_text_mask("j", kBody, 1, 0).left, 0);
}

// Settings past an axis end give the same coverage as the end: weight 1000 like 900 and width 50
// like 62 for Archivo, while Hand gives identical masks for weights 100 and 900 with widths 62 and
// 125.
TEST(RenderTest, WeightBeyondTheAxisRendersLikeItsEnd) {
  const TextMask heavy = render_text_mask("Hoplark", Type{Family::Archivo, 1000, 100, 20, 0, 1}, 2, 0);
  const TextMask black = render_text_mask("Hoplark", Type{Family::Archivo, 900, 100, 20, 0, 1}, 2, 0);
  EXPECT_EQ(heavy.coverage, black.coverage);
  const TextMask narrow = render_text_mask("Hoplark", Type{Family::Archivo, 600, 50, 20, 0, 1}, 2, 0);
  const TextMask condensed = render_text_mask("Hoplark", Type{Family::Archivo, 600, 62, 20, 0, 1}, 2, 0);
  EXPECT_EQ(narrow.coverage, condensed.coverage);
  const TextMask a = render_text_mask("hello", Type{Family::Hand, 100, 62, 20, 0, 1}, 2, 0);
  const TextMask b = render_text_mask("hello", Type{Family::Hand, 900, 125, 20, 0, 1}, 2, 0);
  EXPECT_EQ(a.coverage, b.coverage);
}

// A quarter turn swaps the mask's sides to within two pixels; the advance is not rotated.
TEST(RenderTest, RotationTurnsTheMask) {
  const TextMask flat = render_text_mask("Hoplark", kBody, 1, 0);
  const TextMask upright = render_text_mask("Hoplark", kBody, 1, static_cast<float>(std::numbers::pi / 2));
  EXPECT_GT(flat.width, flat.height);
  EXPECT_GT(upright.height, upright.width);
  EXPECT_NEAR(upright.height, flat.width, 2);
  EXPECT_EQ(upright.advance, flat.advance);
}

// The dot lands at round(x) + left, round(y) + top with halves away from zero: (2.5, 0.4) gives (3
// + 1, 0 + 2) = (4, 2) and (−0.5, −1.5) gives (−1 + 1, −2 + 2) = (0, 0). NaN counts as 0, landing
// at (1, 2), and 1e20 lands off the pixmap so nothing is drawn and −1 stays.
TEST(DrawAtTest, RoundsThePenOriginHalvesAway) {
  TextMask dot;
  dot.coverage = {255};
  dot.width = dot.height = 1;
  dot.left = 1;
  dot.top = 2;
  struct Case {
    float x, y;
    int px, py;
  };
  for (const Case& c : {Case{2.5f, 0.4f, 4, 2}, Case{3.49f, 1.5f, 4, 4}, Case{-0.5f, -1.5f, 0, 0}, Case{NAN, 0, 1, 2},
                        Case{1e20f, 0, -1, -1}}) {
    auto p = Pixmap::make(6, 6);
    dot.draw_at(*p, c.x, c.y, Color::hex(0x000000), 1);
    int found_x = -1, found_y = -1;
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x)
        if (p->at(x, y)[3]) found_x = x, found_y = y;
    EXPECT_EQ(found_x, c.px) << c.x;
    EXPECT_EQ(found_y, c.py) << c.x;
  }
}

// Each of the six single-field changes adds an entry, 1 + 6 = 7, and a new string makes 8; the
// first entry's address is unchanged after those inserts.
TEST(TextCacheTest, OneEntryPerStringAndStyle) {
  TextCache cache;
  const TextMask& first = cache.get("Install", kTitle, 2);
  const TextMask& again = cache.get("Install", kTitle, 2);
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(first.coverage, render_text_mask("Install", kTitle, 2, 0).coverage);
  Type changed[6] = {kTitle, kTitle, kTitle, kTitle, kTitle, kTitle};
  changed[0].family = Family::Hand;
  changed[1].weight = 701;
  changed[2].width = 99;
  changed[3].size = 31;
  changed[4].tracking = -0.01f;
  changed[5].line_height = 1.2f;
  for (const Type& t : changed) cache.get("Install", t, 2);
  EXPECT_EQ(cache.size(), 7u);
  cache.get("Update", kTitle, 2);
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_EQ(&cache.get("Install", kTitle, 2), &first);
}

// The body paragraph of a screen, balanced, and a title above it, on the
// card's colour.
TEST(TextGoldenTest, ArchivoParagraph) {
  constexpr float kScale = 1.5f;
  auto p = Pixmap::make(540, 200);
  for (int y = 0; y < p->height(); ++y)
    for (int x = 0; x < p->width(); ++x) {
      std::uint8_t* v = p->at(x, y);
      v[0] = 0xF6, v[1] = 0xF4, v[2] = 0xEE, v[3] = 255;
    }
  render_text_mask("Restart to finish", kTitle, kScale, 0)
      .draw_at(*p, 24, 12 + kTitle.center_offset() * kScale, Color::hex(0x0C2A1A), 1);
  const auto lines = balance_lines(
      "Hoplark is on this PC. Windows needs a restart to finish setting it up. Łódź’s café waits.", kBody, 320);
  // The body starts below the title's line box, 12 + 1.1·30·1.5 + 8 = 69.5, then steps 1.4·16·1.5
  // = 33.6 per line.
  float y = 12 + kTitle.line_height * kTitle.size * kScale + 8;
  for (const auto& line : lines) {
    render_text_mask(line, kBody, kScale, 0)
        .draw_at(*p, 24, y + kBody.center_offset() * kScale, Color::hex(0x405748), 1);
    y += kBody.line_height * kBody.size * kScale;
  }
  EXPECT_TRUE(look_testing::matches("text-archivo-paragraph", *p));
}

// The hand-written hint, flat and at its −3 degrees.
TEST(TextGoldenTest, GochiHandLine) {
  constexpr float kScale = 2;
  auto p = Pixmap::make(720, 150);
  for (std::size_t i = 0; i < p->bytes().size(); i += 4) {
    p->bytes()[i] = p->bytes()[i + 1] = p->bytes()[i + 2] = p->bytes()[i + 3] = 255;
  }
  render_text_mask("it lives down here, by the clock", kHand, kScale, 0).draw_at(*p, 20, 50, Color::hex(0x0C2A1A), 1);
  // −0.05235988 radians is 3·π / 180, the −3 degrees, drawn at 0.8 opacity below the flat line.
  render_text_mask("it lives down here, by the clock", kHand, kScale, -0.05235988f)
      .draw_at(*p, 20, 120, Color::hex(0x0A5FC2), 0.8f);
  EXPECT_TRUE(look_testing::matches("text-gochi-hand-line", *p));
}

}  // namespace
}  // namespace hoplark::look
