#include "scene/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "base_testing/build_paths.h"
#include "image/image.h"
#include "look_testing/golden.h"
#include "scene/install_status.h"
#include "scene/pictures.h"
#include "scene/screen_models.h"

namespace hoplark::setup {
namespace {

Chrome& chrome_at(float scale) {
  static std::map<float, std::unique_ptr<Chrome>> chromes;
  auto& slot = chromes[scale];
  if (!slot) slot = std::make_unique<Chrome>(Chrome::build(scale));
  return *slot;
}

using testing_models::model_in;

// A settled screen: the first entrance long over.
Scene settled(SetupModel model) {
  Scene scene;
  scene.model = model;
  scene.intro = false;
  return scene;
}

// The scene `ms` after a change from `from` to `to`.
Scene changed(SetupModel from, SetupModel to, SceneTime at) {
  Scene scene;
  scene.model = from;
  InstallStatus::update(scene, to, std::nullopt, at);
  return scene;
}

// The goldens are frames shrunk to a quarter of the window's logical size by
// area averaging, which keeps them small and still shows a moved, missing or
// wrongly coloured element; every full frame is left in the build folder to
// be looked at.
constexpr int kGoldenWidth = 152, kGoldenHeight = 182;

// The frame as it shows over a white desktop: PNG files hold straight alpha,
// the frame premultiplied, so only opaque pictures go through them unchanged.
look::Pixmap over_white(const look::Pixmap& frame) {
  look::Pixmap out = frame;
  for (std::size_t i = 0; i < out.bytes().size(); i += 4) {
    auto* p = out.bytes().data() + i;
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(p[c] + (255 - p[3]));
    p[3] = 255;
  }
  return out;
}

void keep_full_frame(const std::string& name, const look::Pixmap& frame) {
  auto path = std::filesystem::path(hoplark::base_testing::from_own_folder(HOPLARK_LOOK_OUTPUT_DIR)) / "frames" /
              (name + ".png");
  std::filesystem::create_directories(path.parent_path());
  auto png = look::look_testing::encode_png(frame);
  std::ofstream(path, std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
}

struct Picture {
  std::string name;
  std::function<Scene()> scene;
  SceneTime now;
};

std::vector<Picture> pictures() {
  auto failed = model_in(SetupState::Failed);
  failed.failure_kind = FailureKind::InstallerStopped;
  failed.failure_code = 1603;
  auto installing = model_in(SetupState::Installing);
  installing.phase = InstallPhase::CopyingFiles;
  auto starting_up = installing;
  starting_up.phase = InstallPhase::StartingService;
  return {
      {"ready", [] { return settled(model_in(SetupState::Ready)); }, 5000},
      {"ready-update", [] { return settled(model_in(SetupState::Ready, InstalledRelation::Older)); }, 5000},
      {"same-version", [] { return settled(model_in(SetupState::SameVersionInstalled, InstalledRelation::Same)); },
       5000},
      {"newer-installed", [] { return settled(model_in(SetupState::NewerInstalled, InstalledRelation::Newer)); }, 5000},
      {"installing", [=] { return changed(model_in(SetupState::Ready), installing, 0); }, 5000},
      {"done", [] { return changed(model_in(SetupState::Installing), model_in(SetupState::Done), 0); }, 5000},
      {"restart-needed", [] { return settled(model_in(SetupState::RestartNeeded)); }, 5000},
      {"cancelled", [] { return settled(model_in(SetupState::Cancelled)); }, 5000},
      {"failed",
       [=] {
         auto s = settled(failed);
         s.log_display = "AppData\\Local\\Temp\\Hoplark-Setup-0A1B2C3D\\install.log";
         return s;
       },
       5000},
      {"damaged", [] { return settled(model_in(SetupState::Damaged)); }, 5000},
      // Mid-animation: the Mark's drop, the cross-fade, the title swap, the
      // Done celebration, a press and the focus rings.
      {"ready-intro-700",
       [] {
         Scene s;
         s.model = model_in(SetupState::Ready);
         return s;
       },
       700},
      {"ready-to-installing-300", [=] { return changed(model_in(SetupState::Ready), installing, 100); }, 400},
      {"title-swap-350",
       [=] {
         auto s = changed(model_in(SetupState::Ready), installing, 0);
         InstallStatus::update(s, starting_up, std::nullopt, 3000);
         return s;
       },
       3350},
      {"done-500", [] { return changed(model_in(SetupState::Installing), model_in(SetupState::Done), 0); }, 654},
      {"done-1000", [] { return changed(model_in(SetupState::Installing), model_in(SetupState::Done), 0); }, 1154},
      {"same-version-focus",
       [] {
         auto s = settled(model_in(SetupState::SameVersionInstalled, InstalledRelation::Same));
         s.focus_visible = true;
         s.focused = Control::Secondary;
         s.hovered = Control::CloseButton;
         s.press[0] = {4990, 0, true};
         return s;
       },
       5000},
  };
}

TEST(SceneRenderTest, EveryScreenMatchesItsGoldenPicture) {
  for (float scale : {1.0f, 1.5f}) {
    for (const auto& p : pictures()) {
      auto name = p.name + (scale == 1 ? "@1" : "@1.5");
      SCOPED_TRACE(name);
      Chrome& chrome = chrome_at(scale);
      chrome.frond_layer.reset();
      const auto& frame = Scene::render(chrome, p.scene(), p.now);
      EXPECT_EQ(frame.width(), Chrome::width_at(scale));
      auto flat = over_white(frame);
      keep_full_frame(name, flat);
      auto small = look::Image::resample(flat, kGoldenWidth, kGoldenHeight);
      ASSERT_TRUE(small);
      EXPECT_TRUE(look::look_testing::matches(name, *small));
    }
  }
}

TEST(SceneRenderTest, ChromeSizesFollowTheScale) {
  EXPECT_EQ(Chrome::width_at(1.5f), 912);
  EXPECT_EQ(Chrome::height_at(1.5f), 1095);
  EXPECT_EQ(Chrome::width_at(1), 608);
  EXPECT_EQ(Chrome::height_at(0.0001f), 1);
  Chrome& chrome = chrome_at(1);
  EXPECT_TRUE(chrome.mark_image);
  // The card's centre is opaque in the decoration, the window's corner clear.
  EXPECT_EQ(chrome.decoration.at(300, 300)[3], 255);
  EXPECT_EQ(chrome.decoration.at(0, 0)[3], 0);
  EXPECT_EQ(chrome.card_mask.at(300, 300)[0], 255);
}

TEST(SceneRenderTest, EntranceTimings) {
  // Not finite: no entrance.
  EXPECT_EQ(entrance_at(std::numeric_limits<double>::infinity(), 0, ElementKind::Title), std::pair(0.0f, 1.0f));
  EXPECT_EQ(entrance_at(140, 140, ElementKind::Mark).second, 0);
  auto [dy, opacity] = entrance_at(140 + 560, 140, ElementKind::Mark);
  EXPECT_FLOAT_EQ(dy, 0);
  EXPECT_FLOAT_EQ(opacity, 1);
  // The primary button starts 30 units low and overshoots 4 above.
  EXPECT_FLOAT_EQ(entrance_at(0, 0, ElementKind::PrimaryButton).first, 30);
  float lowest = 0;
  for (int t = 0; t <= 620; t += 5) lowest = std::min(lowest, entrance_at(t, 0, ElementKind::PrimaryButton).first);
  EXPECT_NEAR(lowest, -4, 0.2);
}

TEST(SceneRenderTest, AnEmptyProgressBarStillShowsItsFill) {
  Chrome& chrome = chrome_at(1);
  auto scene = changed(model_in(SetupState::Ready), model_in(SetupState::Installing), 0);
  scene.animations = false;
  scene.previous.reset();
  scene.progress_to = 0;
  const auto& frame = Scene::render(chrome, scene, 10);
  auto layout = Scene::layout(scene);
  const auto* bar = layout.find(ElementKind::ProgressBar);
  ASSERT_NE(bar, nullptr);
  // The fill's left end is green, past 6 units the track's pale grey.
  const auto* inside = frame.at(static_cast<int>(bar->x + 44 + 3), static_cast<int>(bar->y + 32 + 3));
  const auto* past = frame.at(static_cast<int>(bar->x + 44 + 20), static_cast<int>(bar->y + 32 + 3));
  EXPECT_GT(inside[1], inside[0] + 60);
  EXPECT_LT(std::abs(int{past[1]} - int{past[0]}), 40);
}

TEST(SceneRenderTest, MarkSpritesAreMadeOncePerPixelSize) {
  Chrome& chrome = chrome_at(1.5f);
  const MarkSprite* a = mark_sprite(chrome, 128);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(mark_sprite(chrome, 128), a);
  // 128 units at 1.5 are 192 pixels; the margin is ceil(0.32 * 128) = 41 units.
  EXPECT_EQ(a->margin, 62);
  EXPECT_EQ(a->pixmap.width(), static_cast<int>(std::ceil((2 * 41 + 128) * 1.5)));
}

}  // namespace
}  // namespace hoplark::setup
