#include "windowing/tray_picture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace hoplark::host {
namespace {

const std::uint8_t* pixel(const std::vector<std::uint8_t>& pixels, std::uint32_t n, std::uint32_t x, std::uint32_t y) {
  return &pixels[(static_cast<std::size_t>(y) * n + x) * 4];
}

TEST(TrayIconOutline, TrunkThenSevenLeavesWithTheirPointCountsAndBounds) {
  const auto outlines = tray_icon_outline();
  ASSERT_EQ(outlines.size(), 8u);
  EXPECT_EQ(outlines[0].points.size(), 74u);
  for (std::size_t i = 1; i < 8; ++i) EXPECT_EQ(outlines[i].points.size(), 32u) << i;
  for (const auto& o : outlines) {
    double min_x = 1e9, max_x = -1e9, min_y = 1e9, max_y = -1e9;
    for (const auto& p : o.points) {
      min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
      min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
    }
    EXPECT_EQ(o.min_x, min_x);
    EXPECT_EQ(o.max_x, max_x);
    EXPECT_EQ(o.min_y, min_y);
    EXPECT_EQ(o.max_y, max_y);
  }
  // The trunk is 88 units wide at the foot and 52 at the crown.
  const auto& trunk = outlines[0].points;
  EXPECT_NEAR(std::hypot(trunk[0].x - trunk[73].x, trunk[0].y - trunk[73].y), 88, 1e-9);
  EXPECT_NEAR(std::hypot(trunk[36].x - trunk[37].x, trunk[36].y - trunk[37].y), 52, 1e-9);
  EXPECT_NEAR((trunk[0].x + trunk[73].x) / 2, 452, 1e-9);
  EXPECT_NEAR((trunk[36].y + trunk[37].y) / 2, 440, 1e-9);
}

TEST(LeafOutline, RunsFromTheCrownToTheTipAndBendsUpwards) {
  // The lowest right leaf: the tip lies right of the crown, so its first side
  // bulges above the straight line from crown to tip.
  const auto right = leaf_outline(800, 716, 250, 172);
  ASSERT_EQ(right.size(), 32u);
  EXPECT_EQ(right[0], (DesignPoint{548, 440}));
  EXPECT_NEAR(right[16].x, 800, 1e-9);
  EXPECT_NEAR(right[16].y, 716, 1e-9);
  const auto line_y = [](double x) { return 440 + (x - 548) * (716 - 440) / (800 - 548.0); };
  EXPECT_LT(right[8].y, line_y(right[8].x));
  // The mirrored leaf on the left bends upwards too.
  const auto left = leaf_outline(268, 700, 250, 172);
  const auto left_line_y = [](double x) { return 440 + (x - 548) * (700 - 440) / (268 - 548.0); };
  EXPECT_LT(left[8].y, left_line_y(left[8].x));
  // The top leaf, whose tip is right of the crown by a little, bends to the left.
  const auto top = leaf_outline(612, 136, 62, 104);
  EXPECT_LT(top[8].x, 580);
  // Both sides of a leaf meet at the tip, and its second side stays below the first.
  EXPECT_GT(right[24].y, right[8].y);
}

TEST(RenderTrayIcon, SizesAreHeldTo1Through256) {
  EXPECT_EQ(render_tray_icon(0, true, false).size(), 4u);
  EXPECT_EQ(render_tray_icon(1, true, false).size(), 4u);
  EXPECT_EQ(render_tray_icon(300, true, false).size(), 256u * 256u * 4u);
}

TEST(RenderTrayIcon, InkFollowsTheThemeAndSmallIconsAreBoosted) {
  for (std::uint32_t n : {16u, 20u, 24u, 32u}) {
    for (bool light : {true, false}) {
      const auto pixels = render_tray_icon(n, light, false);
      const double gain = std::min(1.5, std::max(1.0, 24.0 / n));
      std::set<int> allowed{0};
      for (int k = 1; k <= 16; ++k) allowed.insert(std::min(255, static_cast<int>(std::round(k / 16.0 * gain * 255))));
      bool some_ink = false;
      for (std::size_t i = 0; i < pixels.size(); i += 4) {
        EXPECT_TRUE(allowed.contains(pixels[i + 3])) << n << " alpha " << int{pixels[i + 3]};
        if (pixels[i + 3] == 0) {
          EXPECT_EQ(pixels[i] | pixels[i + 1] | pixels[i + 2], 0);
          continue;
        }
        some_ink = true;
        const std::uint8_t ink = light ? 0 : 255;
        EXPECT_EQ(pixels[i], ink);
        EXPECT_EQ(pixels[i + 1], ink);
        EXPECT_EQ(pixels[i + 2], ink);
      }
      EXPECT_TRUE(some_ink);
    }
  }
}

TEST(RenderTrayIcon, TheBadgeIsBlueAndRingedByAClearGap) {
  const std::uint32_t n = 32;  // two pixels a grid unit
  const auto idle = render_tray_icon(n, false, false);
  const auto connected = render_tray_icon(n, false, true);
  // The dot's centre (13, 13) is pixel (26, 26): all samples badge samples.
  const std::uint8_t* centre = pixel(connected, n, 26, 26);
  EXPECT_EQ(centre[0], 0);
  EXPECT_EQ(centre[1], 120);
  EXPECT_EQ(centre[2], 212);
  EXPECT_EQ(centre[3], 255);
  // Pixels whose samples all lie 2.6 to 3.6 units away are clear, even where
  // the tree is (the lowest right leaf reaches this corner).
  bool tree_cleared = false;
  for (std::uint32_t y = 0; y < n; ++y) {
    for (std::uint32_t x = 0; x < n; ++x) {
      const double near = std::hypot(x / 2.0 + 0.0625 - 13, y / 2.0 + 0.0625 - 13);
      const double far = std::hypot(x / 2.0 + 0.4375 - 13, y / 2.0 + 0.4375 - 13);
      const double a = std::hypot(x / 2.0 + 0.4375 - 13, y / 2.0 + 0.0625 - 13);
      const double b = std::hypot(x / 2.0 + 0.0625 - 13, y / 2.0 + 0.4375 - 13);
      const double lo = std::min({near, far, a, b}), hi = std::max({near, far, a, b});
      if (lo > 2.6 && hi <= 3.6) {
        EXPECT_EQ(pixel(connected, n, x, y)[3], 0) << x << "," << y;
        if (pixel(idle, n, x, y)[3] != 0) tree_cleared = true;
      }
    }
  }
  EXPECT_TRUE(tree_cleared);
  // Far from the dot the picture is the same.
  EXPECT_TRUE(std::equal(idle.begin(), idle.begin() + 4 * n * 16, connected.begin()));
}

TEST(TrayTip, TheTwoTexts) {
  EXPECT_EQ(tray_tip(false), "Hoplark");
  EXPECT_EQ(tray_tip(true), "Hoplark, a phone is connected");
}

}  // namespace
}  // namespace hoplark::host
