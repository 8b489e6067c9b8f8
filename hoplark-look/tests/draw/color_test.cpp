/*
 * Exercises the colour and easing helpers directly: Color::lerp, to_paint, with_opacity and
 * round_to_i32, then CubicBezier::ease, progress_between with ease_over, and Keyframes::at. Each
 * test feeds known inputs, often as a table of cases, and compares exact bytes or floats within a
 * tolerance; the tests share only the black and white constants.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "draw/color.h"
#include "draw/easing.h"

namespace hoplark::look {
namespace {

constexpr Color kBlack = Color::hex(0x000000);
constexpr Color kWhite = Color::hex(0xFFFFFF);

// Channels mix as a + t·(b − a) and round half away from zero, after t is held to 0..1. Worked
// case: red goes from 0x40 = 64 to 0xED = 237, so 64 + 0.25·173 = 107.25 rounds to 107 = 0x6B;
// opacity mixes unrounded, 0.2 to 1 at a half giving 0.6.
TEST(ColorTest, LerpRoundsHalvesAwayFromZeroAndClampsT) {
  struct Case {
    Color a, b;
    float t;
    Color want;
  };
  const Case cases[] = {
      {kBlack, kWhite, 0.5f, Color::hex(0x808080)},  // 127.5 rounds up
      {kBlack, kWhite, -1, kBlack},
      {kBlack, kWhite, 2, kWhite},
      {kWhite, kBlack, 0.5f, Color::hex(0x808080)},  // 255 − 127.5 = 127.5 rounds up too
      {Color::hex(0x405748), Color::hex(0xEDF1EA), 0.25f, Color::hex(0x6B7E71)},
      {Color::hex(0x102030, 0.2f), Color::hex(0x102030, 1), 0.5f, Color::hex(0x102030, 0.6f)},
  };
  for (const Case& c : cases) {
    const Color got = Color::lerp(c.a, c.b, c.t);
    EXPECT_EQ(got.r, c.want.r) << c.t;
    EXPECT_EQ(got.g, c.want.g) << c.t;
    EXPECT_EQ(got.b, c.want.b) << c.t;
    EXPECT_FLOAT_EQ(got.opacity, c.want.opacity) << c.t;
  }
}

TEST(ColorTest, LerpMovesOpacityWithoutClamping) {
  // t is clamped, the opacity itself is not: opacities outside 0..1 stay so.
  EXPECT_FLOAT_EQ(Color::lerp(Color::hex(0, 1), Color::hex(0, 3), 0.5f).opacity, 2);
}

// Opacity 1.5 is held to 1 and channels become fractions of 255, so 0x80 gives 128/255. Alpha
// snaps to the nearest 1/255: 0.001·255 = 0.255 and just under half a step both give 0, 0.5·255 =
// 127.5 rounds up to 128, and −2 is held to 0.
TEST(ColorTest, ToPaintQuantisesOpacityToWholeSteps) {
  EXPECT_EQ(Color::hex(0xFF8000, 1.5f).to_paint(), (PaintColor{1, 128 / 255.0f, 0, 1}));
  EXPECT_EQ(Color::hex(0, 0.001f).to_paint().a, 0);
  EXPECT_EQ(Color::hex(0, 0.5f / 255 - 1e-6f).to_paint().a, 0);
  EXPECT_FLOAT_EQ(Color::hex(0, 0.5f).to_paint().a, 128 / 255.0f);
  EXPECT_EQ(Color::hex(0, -2).to_paint().a, 0);
}

TEST(ColorTest, WithOpacityMultipliesAndClamps) {
  EXPECT_FLOAT_EQ(Color::hex(0, 0.5f).with_opacity(0.5f).opacity, 0.25f);
  EXPECT_FLOAT_EQ(Color::hex(0, 0.8f).with_opacity(2).opacity, 1);
  EXPECT_FLOAT_EQ(Color::hex(0, 0.8f).with_opacity(-1).opacity, 0);
}

// Halves go away from zero in both signs, results past the int32 range stick at its limits, and
// NaN gives 0.
TEST(ColorTest, RoundToI32HalvesAwaySaturatesAndTakesNanAsZero) {
  EXPECT_EQ(round_to_i32(2.5), 3);
  EXPECT_EQ(round_to_i32(-2.5), -3);
  EXPECT_EQ(round_to_i32(2.4999), 2);
  EXPECT_EQ(round_to_i32(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(round_to_i32(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(round_to_i32(std::nan("")), 0);
}

TEST(EaseTest, KnownPointsAndBounds) {
  const CubicBezier ease{0.25, 0.1, 0.25, 1};
  EXPECT_NEAR(ease.ease(0.5), 0.8024, 1e-4);
  EXPECT_EQ(ease.ease(-0.1), 0);
  EXPECT_EQ(ease.ease(1.2), 1);
  EXPECT_EQ(ease.ease(std::nan("")), 0);
  const CubicBezier linear{0, 0, 1, 1};
  for (double x = 0; x <= 1; x += 0.05) EXPECT_NEAR(linear.ease(x), x, 1e-7) << x;
}

TEST(EaseTest, SteepAndOvershootingCurves) {
  // (0.3, 1.9, 0.55, 1) overshoots to about 1.213 near 46 percent of the time;
  // (0, 0, 0.58, 1) is an ease-out; (1, 0, 0, 1) has a flat start where
  // Newton's method gives way to bisection.
  const CubicBezier spring{0.3, 1.9, 0.55, 1};
  double peak = 0, peak_at = 0;
  for (int i = 0; i <= 1000; ++i) {
    const double y = spring.ease(i / 1000.0);
    if (y > peak) peak = y, peak_at = i / 1000.0;
  }
  EXPECT_NEAR(peak, 1.213, 0.002);
  EXPECT_NEAR(peak_at, 0.46, 0.01);
  const CubicBezier flat{1, 0, 0, 1};
  EXPECT_NEAR(flat.ease(0.5), 0.5, 1e-6);
  EXPECT_LT(flat.ease(0.1), 0.01);
}

// progress_between(time, start, duration) is (time − start) / duration held to 0..1, so 50 into
// 200 is 0.25. ease_over feeds that progress through the curve: 150 in a span of 100 from 100 is
// 0.5, eased to 0.8024 as in the point test.
TEST(EaseTest, ProgressAndEaseOverADuration) {
  const CubicBezier linear{0, 0, 1, 1};
  EXPECT_EQ(progress_between(50, 0, 200), 0.25);
  EXPECT_EQ(progress_between(-10, 0, 200), 0);
  EXPECT_EQ(progress_between(500, 0, 200), 1);
  // A duration of 0 jumps exactly at start.
  EXPECT_EQ(progress_between(99.999, 100, 0), 0);
  EXPECT_EQ(progress_between(100, 100, 0), 1);
  EXPECT_EQ(ease_over(linear, 99.999, 100, 0), 0);
  EXPECT_EQ(ease_over(linear, 100, 100, -5), 1);
  EXPECT_NEAR(ease_over(CubicBezier{0.25, 0.1, 0.25, 1}, 150, 100, 100), 0.8024, 1e-4);
}

// Frames are (time, value) pairs and the two at 100 make a jump. The end values hold outside the
// frames, values between frames mix linearly (50 gives 10 + 0.5·10 = 15, 150 gives halfway from 50
// to 0, 25), and an empty Keyframes gives 0.
TEST(KeyframesTest, HoldsEndsInterpolatesAndSteps) {
  const Keyframes frames{{{0, 10}, {100, 20}, {100, 50}, {200, 0}}};
  EXPECT_EQ(Keyframes{}.at(5), 0);
  EXPECT_EQ(frames.at(-50), 10);
  EXPECT_EQ(frames.at(0), 10);
  EXPECT_EQ(frames.at(50), 15);
  EXPECT_EQ(frames.at(100), 20);  // at the step: the earlier frame's value
  EXPECT_NEAR(frames.at(100.001), 50, 1e-3);
  EXPECT_EQ(frames.at(150), 25);
  EXPECT_EQ(frames.at(300), 0);
}

}  // namespace
}  // namespace hoplark::look
