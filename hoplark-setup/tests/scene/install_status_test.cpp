/*
 * Checks how InstallStatus::update moves a Scene onto a new model. A change of screen state clears
 * hover, press and title state and restarts the progress easing from zero. It keeps the old screen
 * for a cross-fade only when animations are on. A phase change within Installing eases on from the
 * value shown at that moment, and keeps the old title when the title text changes. When the model
 * stops starting, a held primary press is released.
 */
#include "scene/install_status.h"

#include <gtest/gtest.h>

#include <cmath>

#include "scene/screen_models.h"

namespace hoplark::setup {
namespace {

using testing_models::model_in;

TEST(InstallStatusTest, AChangeOfScreenResetsTheSceneAndKeepsThePrevious) {
  for (bool animations : {true, false}) {
    SCOPED_TRACE(animations);
    Scene scene;
    scene.animations = animations;
    scene.model = model_in(SetupState::Ready);
    scene.hovered = Control::Secondary;
    scene.pressed = Control::Primary;
    scene.focused = Control::CloseButton;
    scene.press[0] = {10, 0.5f, true};
    scene.old_title = "x";
    auto installing = model_in(SetupState::Installing);
    installing.phase = InstallPhase::RemovingOld;
    InstallStatus::update(scene, installing, "log", 500);
    EXPECT_EQ(scene.model, installing);
    EXPECT_EQ(scene.log_display, "log");
    // The old screen is kept in previous only with animations on, while both times are stamped
    // either way.
    EXPECT_EQ(scene.previous.has_value(), animations);
    if (animations) {
      EXPECT_EQ(scene.previous->model.state, SetupState::Ready);
    }
    EXPECT_EQ(scene.previous_at, 500);
    EXPECT_EQ(scene.shown_at, 500);
    EXPECT_FALSE(scene.intro);
    EXPECT_EQ(scene.hovered, Control::None);
    EXPECT_EQ(scene.pressed, Control::None);
    // Focus moves to the primary button because something was focused before. The unfocused scene
    // below stays unfocused.
    EXPECT_EQ(scene.focused, Control::Primary);
    EXPECT_TRUE(std::isinf(scene.press[0].changed_at));
    EXPECT_FALSE(scene.press[0].down);
    EXPECT_FALSE(scene.old_title);
    EXPECT_EQ(scene.progress_from, 0);
    // The bar eases from 0 towards RemovingOld's target of 0.22, starting at the update's time of
    // 500.
    EXPECT_FLOAT_EQ(scene.progress_to, 0.22f);
    EXPECT_EQ(scene.progress_since, 500);
  }
  Scene unfocused;
  unfocused.model = model_in(SetupState::Ready);
  InstallStatus::update(unfocused, model_in(SetupState::Done), std::nullopt, 1);
  EXPECT_EQ(unfocused.focused, Control::None);
}

TEST(InstallStatusTest, APhaseChangeEasesOnFromWhatIsShownAndSwapsTheTitle) {
  Scene scene;
  scene.model = model_in(SetupState::Ready);
  InstallStatus::update(scene, model_in(SetupState::Installing), std::nullopt, 0);
  auto copying = model_in(SetupState::Installing);
  copying.phase = InstallPhase::CopyingFiles;
  InstallStatus::update(scene, copying, std::nullopt, 450);
  // Half way through the first easing: neither 0 nor 0.08.
  EXPECT_GT(scene.progress_from, 0.04f);
  EXPECT_LT(scene.progress_from, 0.08f);
  EXPECT_FLOAT_EQ(scene.progress_to, 0.48f);
  EXPECT_FALSE(scene.old_title);  // phases 0 to 2 share a title
  auto starting = copying;
  starting.phase = InstallPhase::StartingService;
  InstallStatus::update(scene, starting, std::nullopt, 2000);
  EXPECT_FLOAT_EQ(scene.progress_from, 0.48f);
  // StartingService has a different title, so the old title is kept with its time for the swap.
  EXPECT_EQ(scene.old_title, "Putting Hoplark on this PC");
  EXPECT_EQ(scene.old_title_at, 2000);
  EXPECT_FLOAT_EQ(InstallStatus::shown_progress(scene, 2000), 0.48f);
  // 900 after the change, the easing has reached its target of 0.78.
  EXPECT_FLOAT_EQ(InstallStatus::shown_progress(scene, 2900), 0.78f);

  scene.animations = false;
  scene.old_title.reset();
  auto registering = starting;
  registering.phase = InstallPhase::Registering;
  InstallStatus::update(scene, registering, std::nullopt, 2100);
  // With animations off, the shown value is already the target, so the next ease starts from 0.78
  // only 100 after the last change, and no old title is kept.
  EXPECT_FLOAT_EQ(scene.progress_from, 0.78f);
  EXPECT_FALSE(scene.old_title);
  EXPECT_FLOAT_EQ(InstallStatus::shown_progress(scene, 2100), 0.92f);
}

TEST(InstallStatusTest, TheHeldPrimaryButtonRisesWhenStartingEnds) {
  for (bool animations : {true, false}) {
    Scene scene;
    scene.animations = animations;
    auto model = model_in(SetupState::Cancelled);
    model.starting = true;
    scene.model = model;
    scene.press[0] = {100, 0, true};
    model.starting = false;  // Try again declined once more: Cancelled stays
    // The state stays Cancelled, so this is not a screen change. Starting going false alone
    // releases the press, stamped at 900 with a level above half.
    InstallStatus::update(scene, model, std::nullopt, 900);
    EXPECT_FALSE(scene.press[0].down);
    EXPECT_EQ(scene.press[0].changed_at, 900);
    EXPECT_GT(scene.press[0].level, 0.5f);
  }
}

}  // namespace
}  // namespace hoplark::setup
