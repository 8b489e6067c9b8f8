/*
 * Tests draw_button and spring_level. A transparent button must draw nothing yet still return its
 * press offset. The face colour is checked at rest and hovered, and the face must move down when
 * pressed. The spring curve is checked for its rise, its fall and the dip below zero. Golden
 * pictures cover four states with a label centred by the test. card gives an opaque background, so
 * the face's colours can be read back.
 */
#include <gtest/gtest.h>

#include "button/button.h"
#include "look_testing/golden.h"
#include "text/render.h"

namespace hoplark::look {
namespace {

constexpr Rect kRect{40, 30, 220, 54};

Pixmap card(int width, int height) {
  auto p = Pixmap::make(width, height);
  for (std::size_t i = 0; i < p->bytes().size(); i += 4) {
    // Every pixel becomes #F6F4EE and fully opaque.
    p->bytes()[i] = 0xF6, p->bytes()[i + 1] = 0xF4, p->bytes()[i + 2] = 0xEE, p->bytes()[i + 3] = 255;
  }
  return std::move(*p);
}

TEST(ButtonTest, TransparentButtonReturnsItsOffsetAndDrawsNothing) {
  for (float press : {0.0f, 0.5f, 1.0f, -0.21f}) {
    auto p = Pixmap::make(300, 140);
    // The offset is 4 × press even for the overshoot −0.21 (giving −0.84), while the third
    // ButtonState field of 0 leaves every byte 0.
    EXPECT_FLOAT_EQ(draw_button(*p, 2, kRect, ButtonShape{}, ButtonState{press, 1, 0, true}), 4 * press);
    for (std::uint8_t b : p->bytes()) ASSERT_EQ(b, 0);
  }
  Pixmap p = card(300, 140);
  // The same offset at scale 1 as at scale 2 shows it is in design units.
  EXPECT_FLOAT_EQ(draw_button(p, 1, kRect, ButtonShape{}, ButtonState{1, 0, 1, false}), 4);
}

TEST(ButtonTest, FaceColourLightensWithHover) {
  // The middle of the face at rest: #1F8A51, or 8 percent of the way to
  // white when hovered.
  struct Case {
    float hover;
    std::array<int, 3> rgb;
  };
  // Lightening 8 percent toward white: 31 + 0.08 × 224 ≈ 49, 138 + 0.08 × 117 ≈ 147, 81 + 0.08 ×
  // 174 ≈ 95. Hover 3 gives the same colour as 1.
  for (const Case& c : {Case{0, {0x1F, 0x8A, 0x51}}, Case{1, {49, 147, 95}}, Case{3, {49, 147, 95}}}) {
    Pixmap p = card(300, 140);
    draw_button(p, 1, kRect, ButtonShape{}, ButtonState{0, c.hover, 1, false});
    // The pixel (150, 50) lies inside the face at scale 1.
    const std::uint8_t* v = p.at(150, 50);
    EXPECT_EQ((std::array<int, 3>{v[0], v[1], v[2]}), c.rgb) << c.hover;
  }
}

TEST(ButtonTest, PressMovesTheFaceDownByDepthLessOne) {
  Pixmap rest = card(300, 140), pressed = card(300, 140);
  draw_button(rest, 1, kRect, ButtonShape{}, ButtonState{0, 0, 1, false});
  draw_button(pressed, 1, kRect, ButtonShape{}, ButtonState{1, 0, 1, false});
  // The top edge of the face: row 30 at rest, row 34 pressed.
  EXPECT_EQ(rest.at(150, 30)[1], 0x8A);
  // Pressed, row 31 is no longer face colour; the face now starts at row 34, 30 + 4.
  EXPECT_NE(pressed.at(150, 31)[1], 0x8A);
  EXPECT_EQ(pressed.at(150, 34)[1], 0x8A);
}

TEST(SpringLevelTest, RisesQuicklyFallsWithAnOvershoot) {
  // At 0 ms the level is the level it starts from; rising reaches 1 by 60 ms.
  EXPECT_FLOAT_EQ(spring_level(true, 0.5f, 0), 0.5f);
  EXPECT_FLOAT_EQ(spring_level(true, 0.5f, 60), 1);
  EXPECT_FLOAT_EQ(spring_level(true, 0.5f, 1000), 1);
  EXPECT_FLOAT_EQ(spring_level(false, 1, 0), 1);
  EXPECT_FLOAT_EQ(spring_level(false, 1, 280), 0);
  EXPECT_FLOAT_EQ(spring_level(false, 1, 5000), 0);
  // Falling from half reaches 0 at the same 280 ms as falling from 1.
  EXPECT_FLOAT_EQ(spring_level(false, 0.5f, 280), 0);
  // The dip: about −0.21 after about 128 ms.
  float lowest = 1, lowest_at = 0;
  // Scans each millisecond of the fall for the lowest level and its time.
  for (int ms = 0; ms <= 280; ++ms) {
    const float level = spring_level(false, 1, ms);
    if (level < lowest) lowest = level, lowest_at = static_cast<float>(ms);
  }
  EXPECT_NEAR(lowest, -0.213f, 0.003f);
  EXPECT_NEAR(lowest_at, 128, 2);
  // 30 ms is half of the 60 ms rise.
  EXPECT_GT(spring_level(true, 0, 30), 0.5f);  // an ease-out: past half at half time
}

// At rest, hovered, pressed and focused, with the label drawn by the caller.
TEST(ButtonGoldenTest, States) {
  constexpr float kScale = 2;
  // Archivo at weight 650, width 100 and size 17, with no tracking and a line height of 1.
  constexpr Type kLabel{Family::Archivo, 650, 100, 17, 0, 1};
  struct Case {
    const char* name;
    ButtonState state;
  };
  for (const Case& c : {Case{"button-rest", {0, 0, 1, false}}, Case{"button-hover", {0, 1, 1, false}},
                        Case{"button-pressed", {1, 0, 1, false}}, Case{"button-focused", {0, 0, 1, true}}}) {
    // 300 × 130 design pixels at scale 2.
    Pixmap p = card(300 * 2, 130 * 2);
    const float offset = draw_button(p, kScale, kRect, ButtonShape{}, c.state);
    const TextMask label = render_text_mask("Install", kLabel, kScale, 0);
    // Centres the label's advance on the rect's middle: (40 + 110) × 2 − advance / 2.
    const float x = (kRect.x + kRect.w / 2) * kScale - label.advance / 2;
    // Puts the baseline 6 design pixels below the middle of the face above the lip, moved down
    // with the press offset.
    const float y = (kRect.y + offset + (kRect.h - ButtonShape{}.lip) / 2) * kScale + 6 * kScale;
    label.draw_at(p, x, y, Color::hex(0xFFFFFF), 1);
    // Each state has its own golden, named after the case.
    EXPECT_TRUE(look_testing::matches(c.name, p)) << c.name;
  }
}

}  // namespace
}  // namespace hoplark::look
