// The phone's reading of decoded pictures: where the pointer shows, what a
// picture looks like as RGB, and PNG files written whole or not at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base_testing/temp_dir.h"
#include "phone/decoded_picture.h"
#include "phone/png_file.h"

namespace hoplark::phone {
namespace {

// A picture of one grey level with a white patch (an arrow's inside) at the
// given spots, and the chroma neutral.
DecodedPicture picture(std::uint32_t w, std::uint32_t h, std::vector<std::array<std::uint32_t, 4>> patches,
                       std::uint8_t ground = 110) {
  DecodedPicture p;
  p.width = w;
  p.height = h;
  p.y.assign(std::size_t{w} * h, ground);
  // Both chroma planes take the sizes the picture itself reports and hold 128, so no colour is
  // added to the grey.
  p.u.assign(std::size_t{p.chroma_width()} * p.chroma_height(), 128);
  // A copy of the neutral U plane, so V is neutral too.
  p.v = p.u;
  for (auto [x, y, pw, ph] : patches) {
    for (std::uint32_t r = y; r < y + ph; ++r) {
      // Row r of a patch is cut short by (r - y) / 2 pixels, which tapers it like an arrow: a
      // 10×16 patch is 10 wide on its first row and 10 - 15/2 = 3 wide on its last. Columns also
      // stop at the picture's width.
      for (std::uint32_t c = x; c < x + pw - (r - y) / 2 && c < w; ++c) p.y[std::size_t{r} * w + c] = 235;
    }
  }
  return p;
}

TEST(FindPointerTest, Cases) {
  struct Case {
    const char* what;
    DecodedPicture p;
    std::optional<PointerSpot> want;
  };
  // Each expected spot is its patch's top-left corner. The 321×181 picture puts the patch flush
  // with the last column and row (311 + 10 = 321, 165 + 16 = 181). The 2×2 patch is only four
  // bright pixels, and the white screen is bright everywhere, so neither is a pointer.
  const Case cases[] = {
      {"an arrow", picture(320, 180, {{40, 30, 10, 16}}), PointerSpot{40, 30}},
      {"at the top-left corner", picture(320, 180, {{0, 0, 10, 16}}), PointerSpot{0, 0}},
      {"at the bottom-right edge", picture(321, 181, {{311, 165, 10, 16}}), PointerSpot{311, 165}},
      {"no bright pixels", picture(320, 180, {}), std::nullopt},
      {"a few bright pixels of noise", picture(320, 180, {{100, 100, 2, 2}}), std::nullopt},
      {"two far-apart bright patches", picture(320, 180, {{10, 10, 10, 16}, {200, 120, 10, 16}}), std::nullopt},
      {"a white screen", picture(64, 64, {}, 235), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_pointer(c.p), c.want) << c.what;
}

// A move is reported only when a spot lies beyond the slack from the first spot. Spots 4 pixels
// away count as jitter, and 5 pixels away counts as a move.
TEST(PointerTrackTest, AMoveIsTheLatestSpotBeyondTheSlack) {
  struct Case {
    const char* what;
    std::vector<std::optional<PointerSpot>> seen;
    std::optional<PointerSpot> first, moved_to;
  };
  // Pictures without a pointer neither set the first spot nor clear a move. A later spot back near
  // the first does not undo an earlier move.
  const Case cases[] = {
      {"never seen", {std::nullopt, std::nullopt}, std::nullopt, std::nullopt},
      {"jitter within the slack is no move",
       {PointerSpot{100, 100}, PointerSpot{104, 96}, PointerSpot{101, 103}},
       PointerSpot{100, 100},
       std::nullopt},
      {"a move, then pictures without a pointer",
       {std::nullopt, PointerSpot{100, 100}, PointerSpot{40, 30}, std::nullopt},
       PointerSpot{100, 100},
       PointerSpot{40, 30}},
      {"the latest spot away from the first counts",
       {PointerSpot{100, 100}, PointerSpot{60, 60}, PointerSpot{40, 30}, PointerSpot{101, 100}},
       PointerSpot{100, 100},
       PointerSpot{40, 30}},
      {"one pixel past the slack on one axis",
       {PointerSpot{10, 10}, PointerSpot{10, 15}},
       PointerSpot{10, 10},
       PointerSpot{10, 15}},
  };
  for (const auto& c : cases) {
    // A fresh track for each case, so the first spot of one case does not carry into the next.
    PointerTrack track;
    for (const auto& spot : c.seen) track.see(spot);
    EXPECT_EQ(track.first(), c.first) << c.what;
    EXPECT_EQ(track.moved_to(), c.moved_to) << c.what;
  }
}

TEST(RgbOfTest, StudioRangeGreysAndColours) {
  auto p = picture(2, 2, {});
  // Studio-range 16 and 235 must come out as full-range black (0,0,0) and white (255,255,255). The
  // chroma is still 128 from picture(). Two by two pixels at three bytes each gives 12 bytes.
  p.y = {16, 235, 126, 126};
  auto rgb = rgb_of(p);
  ASSERT_EQ(rgb.size(), 12u);
  EXPECT_EQ((std::vector<std::uint8_t>(rgb.begin(), rgb.begin() + 6)),
            (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255}));
  // BT.709 studio-range pure red: Y 63, U 102, V 240.
  p.y = {63, 63, 63, 63};
  // A 2×2 picture has a single chroma sample, which all four pixels share. The tolerance of 2
  // allows for rounding in the conversion.
  p.u = {102};
  p.v = {240};
  rgb = rgb_of(p);
  EXPECT_NEAR(rgb[0], 255, 2);
  EXPECT_NEAR(rgb[1], 0, 2);
  EXPECT_NEAR(rgb[2], 0, 2);
}

class PngFileTest : public ::testing::Test {
 protected:
  hoplark::base_testing::TempDir temp_;
  // Bound to temp_'s path, so temp_ must stay declared first and be built before this reference is
  // taken.
  const std::filesystem::path& dir_ = temp_.path();
};

TEST_F(PngFileTest, WritesAWholeFile) {
  // Four by three pixels at three bytes each: 36 bytes.
  std::vector<std::uint8_t> rgb(4 * 3 * 3, 0x40);
  auto path = dir_ / "picture.png";
  ASSERT_TRUE(write_png(path, rgb, 4, 3));
  std::ifstream in(path, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  // The eight-byte PNG signature, which shows a real PNG was written.
  EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
  // The finished write leaves no picture.png.part file beside the picture.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "picture.png.part"));
}

TEST_F(PngFileTest, RefusalsLeaveNoFile) {
  std::vector<std::uint8_t> rgb(4 * 3 * 3, 0x40);
  // Only 10 of the 36 bytes a 4×3 picture needs, so the write is refused before anything is
  // written.
  auto r = write_png(dir_ / "short.png", std::span(rgb).first(10), 4, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "a picture whose size does not match its bytes");
  EXPECT_FALSE(write_png(dir_ / "no-such-folder" / "p.png", rgb, 4, 3));
  // Neither refusal may leave a file behind, whole or partial.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

}  // namespace
}  // namespace hoplark::phone
