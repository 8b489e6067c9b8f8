// The desktop drawn upright for each rotation, checked pixel by pixel against
// the turn written out by hand, and the quad constants the shaders read.
#include <gtest/gtest.h>

#include "compose/rotation.h"

namespace hoplark::host {
namespace {

// A picture whose every pixel tells its own place.
std::vector<std::uint8_t> numbered(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &out[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x * 16 + y);
      p[3] = 255;
    }
  }
  return out;
}

TEST(UprightTest, EachRotationTurnsThePanelImageUpright) {
  struct Case {
    std::uint32_t rotation;
    std::uint32_t target_w, target_h;
    // The source pixel (column, row) that target pixel (x, y) shows.
    std::pair<std::uint32_t, std::uint32_t> (*from)(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h);
  };
  const Case cases[] = {
      {kRotationIdentity, 7, 5,
       [](std::uint32_t x, std::uint32_t y, std::uint32_t, std::uint32_t) {
         return std::pair{x, y};
       }},
      {0, 7, 5,
       [](std::uint32_t x, std::uint32_t y, std::uint32_t, std::uint32_t) {
         return std::pair{x, y};
       }},
      // Turned 90 degrees: the target's top-left pixel is the image's bottom-left one.
      {kRotation90, 7, 5,
       [](std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t) {
         return std::pair{y, w - 1 - x};
       }},
      {kRotation180, 7, 5,
       [](std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
         return std::pair{w - 1 - x, h - 1 - y};
       }},
      {kRotation270, 7, 5,
       [](std::uint32_t x, std::uint32_t y, std::uint32_t, std::uint32_t h) {
         return std::pair{h - 1 - y, x};
       }},
  };
  for (const auto& c : cases) {
    bool turned = c.rotation == kRotation90 || c.rotation == kRotation270;
    std::uint32_t sw = turned ? c.target_h : c.target_w;
    std::uint32_t sh = turned ? c.target_w : c.target_h;
    auto source = numbered(sw, sh);
    std::vector<std::uint8_t> target(std::size_t{c.target_w} * c.target_h * 4, 0);
    draw_upright({source.data(), sw, sh, std::size_t{sw} * 4}, c.rotation,
                 {target.data(), c.target_w, c.target_h, std::size_t{c.target_w} * 4});
    for (std::uint32_t y = 0; y < c.target_h; ++y) {
      for (std::uint32_t x = 0; x < c.target_w; ++x) {
        auto [sx, sy] = c.from(x, y, c.target_w, c.target_h);
        const auto* got = &target[(std::size_t{y} * c.target_w + x) * 4];
        const auto* want = &source[(std::size_t{sy} * sw + sx) * 4];
        ASSERT_TRUE(std::equal(got, got + 4, want)) << "rotation " << c.rotation << " at " << x << "," << y;
      }
    }
  }
}

TEST(UprightTest, QuadConstantsAreRectThenTopThenBottomCorners) {
  auto k = quad_constants({-1, 1, 1, -1}, corner_uvs(kRotation90));
  EXPECT_EQ(k, (std::array<float, 12>{-1, 1, 1, -1, 0, 1, 0, 0, 1, 1, 1, 0}));
  EXPECT_EQ(corner_uvs(7), kIdentityUvs);
}

}  // namespace
}  // namespace hoplark::host
