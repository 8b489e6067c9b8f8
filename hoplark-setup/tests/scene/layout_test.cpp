/*
 * Checks Scene::layout's vertical stacks for several screens against exact positions, sizes and
 * gaps. Also checks hit_test's mapping of window points to controls and focus_order for each
 * state. Layout coordinates are card units, and hit_test takes window points 44 right and 32 down
 * of them, which the tests add by hand. In the cases shown, the stack is centred across a 520-wide
 * card and sits just above centre in a height of 640, with a floor for tall stacks.
 */
#include "scene/layout.h"

#include <gtest/gtest.h>

namespace hoplark::setup {
namespace {

using K = ElementKind;

Scene scene_in(SetupState state, bool starting = false) {
  Scene scene;
  scene.model.own_version = {0, 4, 3};
  scene.model.state = state;
  scene.model.starting = starting;
  return scene;
}

// Lists the element kinds in stack order, so a whole screen's makeup compares in one assertion.
std::vector<K> kinds(const SceneLayout& layout) {
  std::vector<K> out;
  for (const auto& p : layout.elements) out.push_back(p.element.kind);
  return out;
}

float total_of(const SceneLayout& layout) {
  const auto& e = layout.elements;
  // The stack's height from the first element's top to the last one's bottom, gaps included.
  return e.back().y + e.back().height - e.front().y;
}

TEST(SceneLayoutTest, InstallingScreenNumbers) {
  auto layout = Scene::layout(scene_in(SetupState::Installing));
  ASSERT_EQ(kinds(layout), (std::vector{K::Figure, K::Title, K::ProgressBar}));
  const auto& f = layout.elements[0];
  EXPECT_NEAR(f.width, 222.2458, 1e-3);
  EXPECT_FLOAT_EQ(f.height, 244);
  // Across the 520-unit card, (520 - 222.2458) / 2 gives 148.88 for the figure, 44 for the
  // 432-wide title and 120 for the 280-wide bar.
  EXPECT_NEAR(f.x, 148.88, 1e-2);
  // The top, 151.6, is two above the centred (640 - 332.8) / 2 = 153.6. A 30 gap leads to the
  // title at 425.6 and a 24 gap to the bar at 478.4.
  EXPECT_NEAR(f.y, 151.6, 1e-3);
  EXPECT_TRUE(f.element.live);
  const auto& t = layout.elements[1];
  EXPECT_NEAR(t.width, 432, 1e-4);
  EXPECT_NEAR(t.height, 28.8, 1e-4);
  EXPECT_NEAR(t.x, 44, 1e-4);
  EXPECT_NEAR(t.y, 425.6, 1e-3);
  EXPECT_EQ(t.element.type, kInstallingTitleType);
  const auto& b = layout.elements[2];
  EXPECT_FLOAT_EQ(b.width, 280);
  EXPECT_FLOAT_EQ(b.height, 6);
  EXPECT_NEAR(b.x, 120, 1e-4);
  EXPECT_NEAR(b.y, 478.4, 1e-3);
  EXPECT_NEAR(total_of(layout), 332.8, 1e-3);
  EXPECT_FALSE(layout.hint);
}

TEST(SceneLayoutTest, ReadyScreenNumbers) {
  auto layout = Scene::layout(scene_in(SetupState::Ready));
  ASSERT_EQ(kinds(layout), (std::vector{K::Mark, K::Title, K::Body, K::PrimaryButton, K::Note}));
  EXPECT_EQ(layout.elements[1].element.lines, std::vector<std::string>{"Hoplark"});
  EXPECT_EQ(layout.elements[1].element.type, kWordmarkType);
  ASSERT_EQ(layout.elements[2].element.lines.size(), 1u);
  ASSERT_EQ(layout.elements[4].element.lines.size(), 1u);
  EXPECT_NEAR(total_of(layout), 414.19, 1e-3);
  EXPECT_NEAR(layout.elements[0].y, 110.905, 1e-3);
  EXPECT_NEAR(layout.elements[0].x, 182, 1e-4);
  EXPECT_NEAR(layout.elements[3].x, 110, 1e-4);
  // Primary's top is the mark's top plus the mark's 156, gap 22, title 62, gap 12, one body line
  // of 25.56 and gap 34.
  EXPECT_NEAR(layout.elements[3].y, 110.905 + 156 + 22 + 62 + 12 + 25.56 + 34, 1e-3);
}

TEST(SceneLayoutTest, TheHintLiftsTheDoneStack) {
  auto done = Scene::layout(scene_in(SetupState::Done));
  ASSERT_EQ(kinds(done), (std::vector{K::Mark, K::Title, K::PrimaryButton, K::SecondaryButton}));
  ASSERT_TRUE(done.hint);
  // The same stack without a hint: the same screen with its title's texts.
  float total = total_of(done);
  // With a hint, the top sits 8 above centre, against 2 on the hintless screens above.
  EXPECT_NEAR(done.elements[0].y, (640 - total) / 2 - 8, 1e-3);
  EXPECT_NEAR(total, 128 + 26 + done.elements[1].height + 34 + 62 + 16 + 38, 1e-3);
}

TEST(SceneLayoutTest, TallStacksStartAtTheMinimum) {
  // A very long log path wraps the Failed note into many lines.
  Scene scene = scene_in(SetupState::Failed);
  scene.model.failure_kind = FailureKind::InstallerStopped;
  scene.model.failure_code = 1603;
  std::string path = "AppData\\Local\\Temp";
  for (int i = 0; i < 40; ++i) path += " folder" + std::to_string(i);
  scene.log_display = path;
  auto layout = Scene::layout(scene);
  EXPECT_GE(total_of(layout), 508);
  // At 508 or taller, centring would put the top at 64 or higher, so the stack is pinned there.
  EXPECT_FLOAT_EQ(layout.elements[0].y, 64);
  EXPECT_EQ(layout.elements.back().element.kind, K::Note);
  EXPECT_GT(layout.elements.back().element.lines.size(), 3u);
}

TEST(SceneLayoutTest, FigureScreensAndGaps) {
  auto layout = Scene::layout(scene_in(SetupState::Cancelled));
  ASSERT_EQ(kinds(layout), (std::vector{K::Figure, K::Title, K::Body, K::PrimaryButton, K::SecondaryButton}));
  const auto& e = layout.elements;
  EXPECT_FALSE(e[0].element.live);
  EXPECT_FLOAT_EQ(e[0].height, 150);
  EXPECT_NEAR(e[1].y - (e[0].y + e[0].height), 30, 1e-3);
  EXPECT_NEAR(e[2].y - (e[1].y + e[1].height), 12, 1e-3);
  EXPECT_NEAR(e[3].y - (e[2].y + e[2].height), 34, 1e-3);
  EXPECT_NEAR(e[4].y - (e[3].y + e[3].height), 16, 1e-3);
  EXPECT_FLOAT_EQ(e[4].height, 38);
  EXPECT_GT(e[4].width, 36);
}

TEST(SceneHitTestTest, ControlsUnderPoints) {
  auto ready = scene_in(SetupState::Ready);
  auto primary = *Scene::layout(ready).find(K::PrimaryButton);
  // px is 10 units into the primary button and bottom is its lower edge, both converted to window
  // points.
  float px = primary.x + 44 + 10, bottom = primary.y + 32 + primary.height;
  EXPECT_EQ(Scene::hit_test(ready, 533, 63), Control::CloseButton);
  EXPECT_EQ(Scene::hit_test(ready, 514, 44), Control::CloseButton);
  EXPECT_EQ(Scene::hit_test(ready, 552, 63), Control::None);
  EXPECT_EQ(Scene::hit_test(ready, px, bottom - 1), Control::Primary);
  // The primary button's hit area reaches past its bottom edge: 3 below still hits, and 5 below
  // does not.
  EXPECT_EQ(Scene::hit_test(ready, px, bottom + 3), Control::Primary);
  EXPECT_EQ(Scene::hit_test(ready, px, bottom + 5), Control::None);
  EXPECT_EQ(Scene::hit_test(ready, 10, 10), Control::None);

  auto same = scene_in(SetupState::SameVersionInstalled);
  auto secondary = *Scene::layout(same).find(K::SecondaryButton);
  float sx = secondary.x + 44 + secondary.width / 2, sbottom = secondary.y + 32 + secondary.height;
  EXPECT_EQ(Scene::hit_test(same, sx, sbottom - 1), Control::Secondary);
  // The secondary button has no such margin, so 3 below its edge already misses.
  EXPECT_EQ(Scene::hit_test(same, sx, sbottom + 3), Control::None);

  // The close button does not respond while installing, nor while starting.
  EXPECT_EQ(Scene::hit_test(scene_in(SetupState::Installing), 533, 63), Control::None);
  EXPECT_EQ(Scene::hit_test(scene_in(SetupState::Ready, true), 533, 63), Control::None);
}

TEST(SceneHitTestTest, FocusOrder) {
  using C = Control;
  EXPECT_EQ(Scene::focus_order(scene_in(SetupState::Ready)), (std::vector{C::Primary, C::CloseButton}));
  // While starting, the primary button is the sole focus stop.
  EXPECT_EQ(Scene::focus_order(scene_in(SetupState::Ready, true)), std::vector{C::Primary});
  EXPECT_EQ(Scene::focus_order(scene_in(SetupState::Done)), (std::vector{C::Primary, C::Secondary, C::CloseButton}));
  EXPECT_TRUE(Scene::focus_order(scene_in(SetupState::Installing)).empty());
}

}  // namespace
}  // namespace hoplark::setup
