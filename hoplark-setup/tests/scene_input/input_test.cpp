/*
 * Drives App's input handlers (mouse move, down, up, leave, keys and close) on screens built from
 * a chosen setup state, then checks hover, focus, press records and the queued user commands. Each
 * test builds its App through app_in with a no-op waker and finds controls by laying out the
 * current scene, so pixel positions follow the layout and the scale rather than fixed numbers.
 * Every handler takes a millisecond timestamp last, which the tests read back as the press
 * records' change times.
 */
#include "scene_input/input.h"

#include <gtest/gtest.h>

#include "scene/layout.h"

namespace hoplark::setup {
namespace {

// Satisfies App's waker with a wake that does nothing, since these tests never run a message loop.
class NoWake : public WindowWake {
 public:
  void wake(WindowHandle) override {}
};

const std::uint8_t kBytes[1] = {0};

// App receives the model and the scene separately, so the scene's copy is set to the same model;
// the default scale of 1.5 makes device pixels differ from window units.
App app_in(SetupState state, float scale = 1.5f) {
  SetupModel model;
  model.own_version = {0, 4, 3};
  model.state = state;
  Scene scene;
  scene.model = model;
  return App(nullptr, scale, scene, model, EmbeddedDatabase{kBytes, {}}, std::make_shared<NoWake>());
}

// The device pixel at the centre of a control of the current screen.
struct Pixel {
  int x, y;
};
// Takes the control's centre from the layout in window units, shifts it by 44 and 32, then
// multiplies by the scale: at scale 1.5 a button at x 100 of width 200 gives (100 + 44 + 100) *
// 1.5 = 366.
Pixel centre_of(const App& app, ElementKind kind) {
  auto layout = Scene::layout(app.scene);
  auto* p = layout.find(kind);
  EXPECT_NE(p, nullptr);
  return {static_cast<int>((p->x + 44 + p->width / 2) * app.scale),
          static_cast<int>((p->y + 32 + p->height / 2) * app.scale)};
}
// A point that every test treats as lying outside all controls.
constexpr Pixel kNowhere{5, 5};

// Index 0 of the press records belongs to the primary button; index 2 is the close button's, as
// the Tab test shows.
const PressRecord& primary(const App& app) {
  return app.scene.press[0];
}

TEST(InputTest, DragOffAndBackOnThePrimaryButton) {
  auto app = app_in(SetupState::SameVersionInstalled);
  auto on = centre_of(app, ElementKind::PrimaryButton);
  // A move onto a control returns true because the hover changed; a further move within the same
  // control returns false.
  EXPECT_TRUE(on_mouse_move(app, on.x, on.y, 0));
  EXPECT_FALSE(on_mouse_move(app, on.x + 1, on.y, 1));
  EXPECT_EQ(app.scene.hovered, Control::Primary);
  EXPECT_TRUE(on_mouse_down(app, on.x, on.y, 10));
  EXPECT_TRUE(primary(app).down);
  // Leaving the pressed control lifts its press record at the move's time, but the capture stays
  // in pressed.
  on_mouse_move(app, kNowhere.x, kNowhere.y, 50);
  EXPECT_FALSE(primary(app).down);
  EXPECT_EQ(primary(app).changed_at, 50);
  EXPECT_GT(primary(app).level, 0);  // it rises from where it was
  EXPECT_EQ(app.scene.hovered, Control::None);
  EXPECT_EQ(app.scene.pressed, Control::Primary);
  // Released elsewhere: nothing is activated.
  on_mouse_up(app, kNowhere.x, kNowhere.y, 60);
  EXPECT_TRUE(app.commands.empty());
  EXPECT_EQ(app.scene.pressed, Control::None);

  // Pressing again and coming back before the release puts the button down again, and releasing
  // over it activates; in SameVersionInstalled that is Open.
  on_mouse_down(app, on.x, on.y, 100);
  on_mouse_move(app, kNowhere.x, kNowhere.y, 120);
  on_mouse_move(app, on.x, on.y, 140);
  EXPECT_TRUE(primary(app).down);
  on_mouse_up(app, on.x, on.y, 160);
  EXPECT_FALSE(primary(app).down);
  EXPECT_EQ(app.commands, std::vector{UserCommand::Open});
}

TEST(InputTest, AClickOnInstallStartsOnceAndKeepsTheButtonDown) {
  auto app = app_in(SetupState::Ready);
  auto on = centre_of(app, ElementKind::PrimaryButton);
  on_mouse_down(app, on.x, on.y, 10);
  on_mouse_up(app, on.x, on.y, 20);
  EXPECT_EQ(app.commands, std::vector{UserCommand::Start});
  // After Start the primary button stays down while starting, and later clicks or Enter queue None
  // rather than a second Start, so pump yields the single spawn.
  EXPECT_TRUE(primary(app).down);
  EXPECT_TRUE(app.model.starting);
  on_mouse_down(app, on.x, on.y, 30);
  on_mouse_up(app, on.x, on.y, 40);
  on_key_down(app, kKeyEnter, false, 50);
  EXPECT_EQ(app.commands, (std::vector{UserCommand::Start, UserCommand::None, UserCommand::None}));
  EXPECT_EQ(app.pump(60).size(), 1u);
}

TEST(InputTest, APressOutsideEveryControlCapturesNothing) {
  auto app = app_in(SetupState::Ready);
  EXPECT_FALSE(on_mouse_down(app, kNowhere.x, kNowhere.y, 0));
  EXPECT_EQ(app.scene.pressed, Control::None);
  on_mouse_up(app, kNowhere.x, kNowhere.y, 1);
  EXPECT_TRUE(app.commands.empty());
}

TEST(InputTest, TabAndShiftTabCycleThroughTheControls) {
  auto app = app_in(SetupState::SameVersionInstalled);
  // Shift+Tab from no focus lands on the close button, which comes before Primary and Secondary in
  // the cycle; plain Tab steps forward and Shift+Tab steps back.
  on_key_down(app, kKeyTab, true, 0);
  EXPECT_TRUE(app.scene.focus_visible);
  EXPECT_EQ(app.scene.focused, Control::CloseButton);
  on_key_down(app, kKeyTab, false, 1);
  EXPECT_EQ(app.scene.focused, Control::Primary);
  on_key_down(app, kKeyTab, false, 2);
  EXPECT_EQ(app.scene.focused, Control::Secondary);
  on_key_down(app, kKeyTab, true, 3);
  EXPECT_EQ(app.scene.focused, Control::Primary);
  on_key_down(app, kKeyTab, true, 4);
  EXPECT_EQ(app.scene.focused, Control::CloseButton);
  // Enter on the focused close button closes.
  on_key_down(app, kKeyEnter, false, 5);
  EXPECT_EQ(app.commands, std::vector{UserCommand::Close});
  // Enter on the close button at time 5 leaves its press record up, at level 1, with changed_at
  // 95.
  EXPECT_EQ(app.scene.press[2].changed_at, 95);
  EXPECT_FLOAT_EQ(app.scene.press[2].level, 1);
  EXPECT_FALSE(app.scene.press[2].down);

  // While installing, Tab still makes focus visible but finds no control to focus.
  auto installing = app_in(SetupState::Installing);
  on_key_down(installing, kKeyTab, false, 0);
  EXPECT_TRUE(installing.scene.focus_visible);
  EXPECT_EQ(installing.scene.focused, Control::None);
}

TEST(InputTest, EnterStartsOnceAndShowsFocus) {
  auto app = app_in(SetupState::Ready);
  on_key_down(app, kKeyEnter, false, 0);
  EXPECT_TRUE(app.scene.focus_visible);
  EXPECT_EQ(app.commands, std::vector{UserCommand::Start});
  EXPECT_TRUE(primary(app).down);  // held while the prompt is open
  on_key_down(app, kKeySpace, false, 10);
  on_key_down(app, kKeyEnter, false, 20);
  EXPECT_EQ(app.commands, (std::vector{UserCommand::Start, UserCommand::None, UserCommand::None}));
  EXPECT_EQ(app.pump(30).size(), 1u);

  auto installing = app_in(SetupState::Installing);
  // Unlike Tab, Enter while installing neither queues a command nor shows focus.
  on_key_down(installing, kKeyEnter, false, 0);
  EXPECT_TRUE(installing.commands.empty());
  EXPECT_FALSE(installing.scene.focus_visible);
}

TEST(InputTest, EscapeIsIgnoredWhileStartingAndClosesOtherwise) {
  auto app = app_in(SetupState::Ready);
  on_key_down(app, kKeyEnter, false, 0);
  on_key_down(app, kKeyEscape, false, 1);
  on_close(app, 2);
  EXPECT_EQ(app.commands, (std::vector{UserCommand::Start, UserCommand::None, UserCommand::None}));
  auto effects = app.pump(3);
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<effect::SpawnInstall>(effects[0]));

  auto done = app_in(SetupState::Done);
  on_key_down(done, kKeyEscape, false, 0);
  effects = done.pump(1);
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<effect::CloseWindow>(effects[0]));
}

TEST(InputTest, TheCloseButtonIsDeadWhileInstalling) {
  // At scale 1, device pixel (533, 63) is on the close button, as the leave test shows in Done;
  // while installing it neither hovers nor captures a press.
  auto app = app_in(SetupState::Installing, 1);
  on_mouse_move(app, 533, 63, 0);
  EXPECT_EQ(app.scene.hovered, Control::None);
  EXPECT_FALSE(on_mouse_down(app, 533, 63, 1));
}

TEST(InputTest, LeavingTheWindowForgetsTheHoverUnlessPressed) {
  auto app = app_in(SetupState::Done, 1);
  on_mouse_move(app, 533, 63, 0);
  EXPECT_EQ(app.scene.hovered, Control::CloseButton);
  // Leaving stops tracking and forgets the hover, so the next move over the same control reports a
  // change again.
  on_mouse_leave(app);
  EXPECT_FALSE(app.tracking);
  EXPECT_EQ(app.scene.hovered, Control::None);
  EXPECT_TRUE(on_mouse_move(app, 533, 63, 1));
  on_mouse_down(app, 533, 63, 2);
  // With the close button pressed, leaving keeps its hover.
  on_mouse_leave(app);
  EXPECT_EQ(app.scene.hovered, Control::CloseButton);
}

}  // namespace
}  // namespace hoplark::setup
