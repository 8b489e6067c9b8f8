/*
 * Checks the text layer's numbers: run widths and glyph positions from shape_run and text_width,
 * tracking, clamping of the variation axes, falling back to a second face, font metrics and
 * center_offset, greedy wrap_lines and balance_lines, and the bundled licence texts. Most expected
 * values are whole font units scaled by size over units per em, so they are exact and allow only a
 * 1e-3 tolerance. A change to a font file or to the scaling arithmetic shows up here first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/fonts.h"
#include "text/shape.h"
#include "text/type.h"

namespace hoplark::look {
namespace {

// Fields in order, as the diagnostic test below confirms: family, weight, width axis, size in
// pixels, tracking, line height. A line height of 1.4 at size 16 gives the 22.4 pixel line that
// center_offset uses.
constexpr Type kBody{Family::Archivo, 400, 100, 16, 0, 1.4f};
constexpr Type kHand{Family::Hand, 400, 100, 24, 0, 1.2f};

using Lines = std::vector<std::string>;

TEST(ShapeTest, WidthsOfSampleStrings) {
  // Advances are whole font units (1000 an em for Archivo, 2048 for Gochi
  // Hand) times size / units per em.
  struct Case {
    const char* text;
    Type type;
    float width;
  };
  // The two extra Archivo rows sit at the axis ends the clamping test shows (weight 100 to 900,
  // width 62 to 125), so they pin the narrowest and widest advances.
  const Case cases[] = {
      {"Hoplark", kBody, 55.824f},
      {"Use this PC from your iPhone.", kBody, 211.328f},
      {"Windows will ask for permission once.", kBody, 265.568f},
      {"Pair your iPhone", kBody, 115.712f},
      {"Hoplark", Type{Family::Archivo, 100, 62, 16, 0, 1}, 35.984f},
      {"Hoplark", Type{Family::Archivo, 900, 125, 16, 0, 1}, 80.864f},
      {"it lives down here, by the clock", Type{Family::Hand, 400, 100, 22, 0, 1.2f}, 280.4248f},
  };
  // The text is streamed into the failure message, so a mismatch names its case.
  for (const Case& c : cases) EXPECT_NEAR(text_width(c.text, c.type), c.width, 1e-3) << c.text;
}

// An empty string shapes to nothing, while spaces are real glyphs that each add the width of a
// lone space.
TEST(ShapeTest, EmptyTextAndSpaces) {
  const ShapedRun empty = shape_run("", kBody);
  EXPECT_TRUE(empty.glyphs.empty());
  EXPECT_EQ(empty.width, 0);
  const ShapedRun spaces = shape_run("   ", kBody);
  EXPECT_EQ(spaces.glyphs.size(), 3u);
  // Three spaces are exactly three single spaces wide, so at tracking 0 nothing is added or
  // removed between them.
  EXPECT_NEAR(spaces.width, 3 * text_width(" ", kBody), 1e-4);
  EXPECT_GT(spaces.width, 0);
}

// Tracking is a fraction of size: 0.03 × 62 = 1.86 pixels per gap.
TEST(ShapeTest, TrackingFallsBetweenGlyphsOnly) {
  // Size 62, tracking −0.03: 1.86 design pixels less a gap, none after the
  // last glyph.
  Type loose{Family::Archivo, 600, 100, 62, 0, 1};
  // Only tracking differs between the two types, so every difference below comes from tracking.
  Type tight = loose;
  tight.tracking = -0.03f;
  // "H" has one glyph, so n − 1 = 0 gaps and the widths must match.
  for (const char* text : {"Almost ready", "H", "Starting it up"}) {
    const ShapedRun a = shape_run(text, loose), b = shape_run(text, tight);
    const auto n = static_cast<float>(a.glyphs.size());
    EXPECT_NEAR(a.width - b.width, 1.86f * (n - 1), 1e-3) << text;
    for (std::size_t i = 0; i < a.glyphs.size(); ++i) {
      // Glyph i has i gaps before it. For example, glyph 3 sits 3 × 1.86 = 5.58 pixels further
      // left when tight.
      EXPECT_NEAR(a.glyphs[i].x - b.glyphs[i].x, 1.86f * static_cast<float>(i), 1e-3) << text;
    }
  }
}

TEST(ShapeTest, VariationAxesAreClampedToTheFontsRange) {
  // Compares exactly, with no tolerance: a clamped coordinate must shape identically to the limit
  // itself, including glyph ids.
  const auto same = [](Type a, Type b, const char* text) {
    const ShapedRun x = shape_run(text, a), y = shape_run(text, b);
    if (x.width != y.width || x.glyphs.size() != y.glyphs.size()) return false;
    for (std::size_t i = 0; i < x.glyphs.size(); ++i)
      if (x.glyphs[i].x != y.glyphs[i].x || x.glyphs[i].glyph != y.glyphs[i].glyph) return false;
    return true;
  };
  const char* text = "Putting Hoplark on this PC";
  // Weight 1000 clamps to 900, and 20 clamps to 100. Width 50 clamps to 62, and 200 clamps to 125.
  EXPECT_TRUE(same(Type{Family::Archivo, 1000, 100, 16, 0, 1}, Type{Family::Archivo, 900, 100, 16, 0, 1}, text));
  EXPECT_TRUE(same(Type{Family::Archivo, 20, 100, 16, 0, 1}, Type{Family::Archivo, 100, 100, 16, 0, 1}, text));
  EXPECT_TRUE(same(Type{Family::Archivo, 600, 50, 16, 0, 1}, Type{Family::Archivo, 600, 62, 16, 0, 1}, text));
  EXPECT_TRUE(same(Type{Family::Archivo, 600, 200, 16, 0, 1}, Type{Family::Archivo, 600, 125, 16, 0, 1}, text));
  // Weights inside the range must still differ, or the clamp checks above would pass with the axis
  // ignored.
  EXPECT_FALSE(same(Type{Family::Archivo, 800, 100, 16, 0, 1}, Type{Family::Archivo, 900, 100, 16, 0, 1}, text));
  // Gochi Hand has no axes.
  EXPECT_TRUE(same(Type{Family::Hand, 100, 62, 24, 0, 1}, Type{Family::Hand, 900, 125, 24, 0, 1}, text));
}

// In "Łódź", the first and last letters come from face 1 and the middle two from face 0, as the
// faces array states.
TEST(ShapeTest, LettersBeyondLatinComeFromTheSecondArchivoFace) {
  const ShapedRun run = shape_run("Łódź", kBody);
  ASSERT_EQ(run.glyphs.size(), 4u);
  const std::uint8_t faces[] = {1, 0, 0, 1};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(run.glyphs[i].glyph, 0) << i;  // no missing-glyph box
    EXPECT_EQ(run.glyphs[i].face, faces[i]) << i;
  }
  // Positions still increase strictly across a switch of face, so the faces share one pen.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_GT(run.glyphs[i].x, run.glyphs[i - 1].x);
  // Gochi Hand has one face: what it lacks stays a missing glyph.
  EXPECT_EQ(shape_run("Ł", kHand).glyphs[0].face, 0);
}

// Each metric is font units × size / units per em. For example, 878 × 16 / 1000 = 14.048 and 878 ×
// 50 / 1000 = 43.9.
TEST(TypeTest, MetricsAtTheVariationCoordinates) {
  struct Case {
    Type type;
    TypeMetrics metrics;
  };
  const Case cases[] = {
      // Archivo: ascender 878, descender −210, capital height 686 of 1000, at
      // every weight and width.
      {kBody, {14.048f, 3.36f, 10.976f}},
      {Type{Family::Archivo, 100, 62, 16, 0, 1}, {14.048f, 3.36f, 10.976f}},
      {Type{Family::Archivo, 900, 125, 50, 0, 1}, {43.9f, 10.5f, 34.3f}},
      // Gochi Hand: 1579, −835 and 975 of 2048.
      {kHand, {18.50391f, 9.78516f, 11.42578f}},
  };
  for (const Case& c : cases) {
    const TypeMetrics m = c.type.metrics();
    EXPECT_NEAR(m.ascent, c.metrics.ascent, 1e-3) << c.type.diagnostic();
    EXPECT_NEAR(m.descent, c.metrics.descent, 1e-3) << c.type.diagnostic();
    EXPECT_NEAR(m.cap_height, c.metrics.cap_height, 1e-3) << c.type.diagnostic();
  }
  // (1.4·16 − (14.048 + 3.36)) / 2 + 14.048
  EXPECT_NEAR(kBody.center_offset(), 16.544f, 1e-3);
}

// The line height prints as 1.4 with no trailing zeros, and the comparison is exact on the whole
// string.
TEST(TypeTest, DiagnosticTextNamesEveryField) {
  EXPECT_EQ(kBody.diagnostic(),
            "Type { family: Archivo, weight: 400, width: 100, size: 16, tracking: 0, line_height: 1.4 }");
  EXPECT_EQ(family_name(Family::Hand), std::string("Hand"));
}

// Runs of spaces collapse, and leading or trailing spaces vanish. Text that is empty or all spaces
// gives no lines.
TEST(WrapTest, GreedyLines) {
  struct Case {
    const char* text;
    float width;
    Lines lines;
  };
  const Case cases[] = {
      {"", 300, {}},
      {"    ", 300, {}},
      {"Use this PC from your iPhone.", 1000, {"Use this PC from your iPhone."}},
      {"Use this PC from your iPhone.", 100, {"Use this PC", "from your", "iPhone."}},
      {"  Use   this PC from  your iPhone. ", 100, {"Use this PC", "from your", "iPhone."}},
      {"Hoplark is on this PC. Windows needs a restart to finish setting it up.",
       300,
       {"Hoplark is on this PC. Windows needs a", "restart to finish setting it up."}},
      // A word wider than the width stays whole, on a line of its own.
      {"Installation interrupted", 40, {"Installation", "interrupted"}},
      // Only U+0020 separates: other white space stays inside the words.
      {"a\tb c", 1, {"a\tb", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_lines(c.text, kBody, c.width), c.lines) << c.text;
  const auto lines = wrap_lines("Use this PC from your iPhone.", kBody, 100);
  // Every greedy line fits the width whenever no single word is wider than it.
  for (const auto& line : lines) EXPECT_LE(text_width(line, kBody), 100);
}

// Text that fits stays on one line, empty text gives no lines, and a word wider than the width
// stays whole.
TEST(BalanceTest, SpreadsAShortParagraphEvenly) {
  const char* fits = "Use this PC from your iPhone.";
  EXPECT_EQ(balance_lines(fits, kBody, 400), Lines{fits});
  EXPECT_EQ(balance_lines("", kBody, 400), Lines{});
  EXPECT_EQ(balance_lines("Supercalifragilistic", kBody, 20), Lines{"Supercalifragilistic"});

  // Greedy leaves one word on the second line; balanced, the two lines are
  // nearly equal.
  const char* text = "Windows will ask for permission once.";
  const Lines greedy = wrap_lines(text, kBody, 240);
  ASSERT_EQ(greedy, (Lines{"Windows will ask for permission", "once."}));
  const Lines balanced = balance_lines(text, kBody, 240);
  ASSERT_EQ(balanced.size(), 2u);
  const float a = text_width(balanced[0], kBody), b = text_width(balanced[1], kBody);
  // Balanced lines may differ by less than 40 pixels, far less than greedy's long first line
  // against "once.".
  EXPECT_LT(std::abs(a - b), 40) << balanced[0] << " | " << balanced[1];
  EXPECT_EQ(balanced, (Lines{"Windows will ask for", "permission once."}));
}

// The byte counts pin the exact licence files that are embedded.
TEST(FontsTest, LicenceTextsShipBesideTheFonts) {
  const auto archivo = font_licence(Family::Archivo);
  const auto hand = font_licence(Family::Hand);
  EXPECT_EQ(archivo.size(), 4388u);
  EXPECT_EQ(hand.size(), 4423u);
  // Takes the first 40 bytes as a string. It needs no terminator because the length is given.
  const std::string start(reinterpret_cast<const char*>(archivo.data()), 40);
  EXPECT_EQ(start, "Copyright 2020 The Archivo Project Autho");
  const std::string text(reinterpret_cast<const char*>(hand.data()), hand.size());
  EXPECT_NE(text.find("SIL OPEN FONT LICENSE Version 1.1"), std::string::npos);
  EXPECT_NE(text.find("Gochi Hand"), std::string::npos);
}

}  // namespace
}  // namespace hoplark::look
