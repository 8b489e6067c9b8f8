/*
 * Tests next_frame_wait, which tells the window loop how to wait before the next frame, along with
 * the DPI scale, window placement and caption hit test of the window shell.
 */
#include "window_shell/pacing.h"

#include <gtest/gtest.h>

namespace hoplark::setup {
namespace {

class NoWake : public WindowWake {
 public:
  void wake(WindowHandle) override {}
};

// No database and scale 1; animations chooses whether the scene animates at all.
App app_in(SetupState state, bool animations) {
  SetupModel model;
  model.state = state;
  Scene scene;
  scene.model = model;
  scene.animations = animations;
  return App(nullptr, 1, scene, model, std::nullopt, std::make_shared<NoWake>());
}

using Kind = FrameWait::Kind;

TEST(NextFrameWaitTest, FirstRuleThatApplies) {
  auto app = app_in(SetupState::Ready, true);
  app.needs_redraw = false;
  // With the second argument true the answer is a 250 ms wait although the scene still animates.
  EXPECT_EQ(next_frame_wait(app, true, 100), (FrameWait{Kind::Wait, 250}));
  // The entrances run for 2600 ms.
  EXPECT_EQ(next_frame_wait(app, false, 2599).kind, Kind::Animate);
  // Then the ambient 30 frames a second.
  app.last_frame_at = 3000;
  // At 30 frames a second a frame is due 33.3 ms after last_frame_at: at 3010 the 23.3 ms left
  // round up to 24, at 3033.2 the 0.1 ms left round up to 1, and at 3034 it is due.
  EXPECT_EQ(next_frame_wait(app, false, 3010), (FrameWait{Kind::Wait, 24}));
  EXPECT_EQ(next_frame_wait(app, false, 3033.2), (FrameWait{Kind::Wait, 1}));
  EXPECT_EQ(next_frame_wait(app, false, 3034).kind, Kind::PresentNow);
  app.needs_redraw = true;
  // A pending redraw presents at once, even mid-interval.
  EXPECT_EQ(next_frame_wait(app, false, 3010).kind, Kind::PresentNow);
  // A press animates for 60 ms down, 280 ms up.
  app.needs_redraw = false;
  app.scene.press[1] = {3000, 0, true};
  EXPECT_EQ(next_frame_wait(app, false, 3059).kind, Kind::Animate);
  EXPECT_EQ(next_frame_wait(app, false, 3061).kind, Kind::PresentNow);  // ambient again
  app.scene.press[1].down = false;
  EXPECT_EQ(next_frame_wait(app, false, 3279).kind, Kind::Animate);

  // Installing and Done keep animating however late it is.
  for (auto state : {SetupState::Installing, SetupState::Done}) {
    auto busy = app_in(state, true);
    EXPECT_EQ(next_frame_wait(busy, false, 1e6).kind, Kind::Animate);
  }
}

TEST(NextFrameWaitTest, WithoutAnimationsOnlyChangesDraw) {
  auto app = app_in(SetupState::Installing, false);
  app.needs_redraw = false;
  // With animations off and nothing to redraw, the loop waits until woken.
  EXPECT_EQ(next_frame_wait(app, false, 10), (FrameWait{Kind::Wait, kWaitForever}));
  app.needs_redraw = true;
  EXPECT_EQ(next_frame_wait(app, false, 10).kind, Kind::PresentNow);
}

TEST(PlacementTest, TheCardIsCentredInTheWorkArea) {
  // The scale is dpi / 96, at most 5, and a dpi of 0 gives 1.
  EXPECT_FLOAT_EQ(scale_for_dpi(144), 1.5f);
  EXPECT_FLOAT_EQ(scale_for_dpi(1000), 5);
  EXPECT_FLOAT_EQ(scale_for_dpi(0), 1);
  // A 150 % monitor of 2560 × 1400 work area to the right of the primary.
  auto p = place_window({1920, 0, 1920 + 2560, 1400}, 1.5f);
  EXPECT_EQ(p.width, 912);
  EXPECT_EQ(p.height, 1095);
  EXPECT_EQ(p.x, 1920 + (2560 - 780) / 2 - 66);
  EXPECT_EQ(p.y, (1400 - 960) / 2 - 48);
  EXPECT_EQ(place_window({0, 0, 1920, 1040}, 1), (WindowPlacement{656, 168, 608, 730}));
  // A work area smaller than the card: the halving truncates toward zero.
  EXPECT_EQ(place_window({0, 0, 101, 101}, 1).x, (101 - 520) / 2 - 44);
}

TEST(PlacementTest, TheTopBandDragsButNotTheCloseButton) {
  // The band covers y from 32 to below 96; x 20 and x 564 fall outside it, and the close button at
  // (533, 63) is cut out while (513, 63) still drags.
  EXPECT_TRUE(in_caption(44, 32));
  EXPECT_TRUE(in_caption(300, 95.9f));
  EXPECT_FALSE(in_caption(300, 96));
  EXPECT_FALSE(in_caption(564, 50));
  EXPECT_FALSE(in_caption(533, 63));
  EXPECT_TRUE(in_caption(513, 63));
  EXPECT_FALSE(in_caption(20, 50));
}

}  // namespace
}  // namespace hoplark::setup
