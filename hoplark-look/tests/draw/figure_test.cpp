#include <gtest/gtest.h>

#include <cmath>

#include "draw/figure.h"
#include "draw/paint.h"
#include "look_testing/golden.h"

namespace hoplark::look {
namespace {

// How the screens show the Figure: alive, and dim with its leaves drooping.
const FigurePaint kLive{Color::hex(0x00CB7F), Color::hex(0x00494E)};
const FigurePaint kDim{Color::lerp(Color::hex(0x405748), Color::hex(0xEDF1EA), 0.25f), Color::hex(0x405748)};
const SwayPose kDrooping{
    -14, 8, {0.12f, 0.14f, 0.16f, -0.05f, -0.16f, -0.14f, -0.12f}, {0.9f, 0.92f, 0.95f, 1, 0.95f, 0.92f, 0.9f}};

TEST(SwayTest, KnownTimesAndTheRestPose) {
  // t = 0: S = 0.25·sin 0.6 ≈ 0.1412.
  const SwayPose start = sway(0, 1);
  EXPECT_NEAR(start.dx, 12 * 0.25 * std::sin(0.6), 1e-5);
  EXPECT_NEAR(start.dx, 1.694, 1e-3);
  EXPECT_NEAR(start.dy, 0.282, 1e-3);
  for (int k = 0; k < 7; ++k) {
    const double w[] = {1.15, 1, 0.8, 0.6, 0.8, 1, 1.15};
    const double wobble = 0.6 * std::sin(0.9 * k) + 0.4 * std::sin(1.53 * k);
    EXPECT_NEAR(start.angle[k], w[k] * (0.028 * wobble + 0.065 * 0.25 * std::sin(0.6)), 1e-6) << k;
    EXPECT_NEAR(start.scale[k], 1 + 0.05 * std::sin(1.17 * k), 1e-6) << k;
  }
  // At a quarter of the slow swing: S = 0.75 + 0.25·sin(t / 730 + 0.6).
  const double t = 1900 * std::numbers::pi / 2;
  const double s = 0.75 + 0.25 * std::sin(t / 730 + 0.6);
  EXPECT_NEAR(sway(t, 0.5).dx, 6 * s, 1e-4);
  EXPECT_NEAR(sway(t, 0.5).dy, std::abs(s), 1e-4);
  for (double when : {0.0, 1234.5, 98765.0}) {
    const SwayPose rest = sway(when, 0);
    EXPECT_EQ(rest.dx, 0);
    EXPECT_EQ(rest.dy, 0);
    for (int k = 0; k < 7; ++k) {
      EXPECT_EQ(rest.angle[k], 0);
      EXPECT_EQ(rest.scale[k], 1);
    }
  }
}

// The ink's extent of the Figure filled at one pixel a figure unit.
Bounds ink(const SwayPose& pose) {
  auto mask = Mask::make(1100, 1100);
  const auto paths = figure_strokes(pose);
  cover_paths(*mask, paths, Transform::translate(50, 50));
  Bounds b{1e9, 1e9, -1e9, -1e9};
  for (int y = 0; y < 1100; ++y)
    for (int x = 0; x < 1100; ++x)
      if (*mask->at(x, y) >= 128) {
        b.left = std::min(b.left, x - 50.0f), b.right = std::max(b.right, x - 49.0f);
        b.top = std::min(b.top, y - 50.0f), b.bottom = std::max(b.bottom, y - 49.0f);
      }
  return b;
}

TEST(FigureTest, RestPoseSpansItsGrid) {
  const auto paths = figure_strokes(SwayPose{});
  EXPECT_EQ(paths.size(), 10u);  // trunk, foot, crown, seven leaves
  const Bounds b = ink(SwayPose{});
  EXPECT_NEAR(b.left, 170, 1.5);
  EXPECT_NEAR(b.right, 912, 1.5);
  EXPECT_NEAR(b.top, 136, 1.5);
  EXPECT_NEAR(b.bottom, 952, 1.5);
}

TEST(FigureTest, SwayReachesJustBeyondTheGrid) {
  // At the ends of the swing (S = ±1, the crown 12 units aside) with the
  // leaves' wobble against it and the leaves at their thickest, the outer
  // leaves reach a few units past the grid's sides (164 and 920), where the
  // offscreen image clips them.
  for (float side : {-1.0f, 1.0f}) {
    SwayPose pose{12 * side, 2, {}, {}};
    const float w[] = {1.15f, 1, 0.8f, 0.6f, 0.8f, 1, 1.15f};
    for (int k = 0; k < 7; ++k) pose.angle[k] = w[k] * (0.065f - 0.028f) * side, pose.scale[k] = 1.05f;
    const Bounds b = ink(pose);
    if (side < 0) {
      EXPECT_LT(b.left, 164);
      EXPECT_GT(b.left, 164 - 8);
    } else {
      EXPECT_GT(b.right, 920);
      EXPECT_LT(b.right, 920 + 8);
    }
  }
}

int ink_columns(const Pixmap& p, int* first, int* last) {
  *first = p.width(), *last = -1;
  for (int y = 0; y < p.height(); ++y)
    for (int x = 0; x < p.width(); ++x)
      if (p.at(x, y)[3] > 0) *first = std::min(*first, x), *last = std::max(*last, x);
  return *last - *first;
}

TEST(FigureTest, CentredInAWideRectAndNothingWithoutHeight) {
  auto p = Pixmap::make(400, 200);
  draw_figure(*p, 2, Rect{0, 10, 200, 0}, sway(0, 0), kLive, 1);
  for (std::uint8_t b : p->bytes()) ASSERT_EQ(b, 0);
  draw_figure(*p, 2, Rect{0, 10, 200, 83}, SwayPose{}, kLive, 1);  // 0.1 design pixels a unit
  int first = 0, last = 0;
  ink_columns(*p, &first, &last);
  // The ink spans units 170..912 of 164..920: 0.6 to 74.8 design pixels into
  // the 75.6 wide Figure, which starts at (200 − 75.6) / 2.
  const double start = (200 - 75.6) / 2;
  EXPECT_NEAR(first / 2.0, start + 0.6, 1);
  EXPECT_NEAR(last / 2.0, start + 74.8, 1);
  auto faint = Pixmap::make(400, 200);
  draw_figure(*faint, 2, Rect{0, 10, 200, 83}, SwayPose{}, kLive, 0.5f);
  EXPECT_NEAR(faint->at(200, 100)[3], p->at(200, 100)[3] / 2, 1);
}

TEST(FigureGoldenTest, LiveAndDrooping) {
  struct Case {
    const char* name;
    SwayPose pose;
    FigurePaint paint;
  };
  for (const Case& c : {Case{"figure-live", sway(2400, 1), kLive}, Case{"figure-drooping", kDrooping, kDim}}) {
    auto p = Pixmap::make(260, 260);
    for (std::size_t i = 0; i < p->bytes().size(); i += 4) {
      p->bytes()[i] = 0xF6, p->bytes()[i + 1] = 0xF4, p->bytes()[i + 2] = 0xEE, p->bytes()[i + 3] = 255;
    }
    draw_figure(*p, 1.5f, Rect{10.3f, 8.6f, 150, 150}, c.pose, c.paint, 1);
    EXPECT_TRUE(look_testing::matches(c.name, *p)) << c.name;
  }
}

}  // namespace
}  // namespace hoplark::look
