// Pointer shapes turned into drawable images, where their quad lies, and the
// reference drawing: premultiplied "over", then the invert mask.
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "compose/pointer.h"

namespace hoplark::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pixels are rows of width x 4 bytes with no padding. Nothing is bounds-checked, so x and y must
// lie inside the image.
std::array<std::uint8_t, 4> px(const PointerImage& i, std::uint32_t x, std::uint32_t y) {
  const auto* p = &i.pixels[(std::size_t{y} * i.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Each value is stored little-endian, so 0x80326364 becomes bytes 0x64, 0x63, 0x32, 0x80: blue,
// green, red, then alpha in the colour cases.
Bytes le32(std::initializer_list<std::uint32_t> pixels) {
  Bytes out(pixels.size() * 4);
  auto* at = out.data();
  for (auto v : pixels) {
    store_le32(at, v);
    at += 4;
  }
  return out;
}

// A monochrome shape's rows are the AND mask followed by the XOR mask, so 64 rows give a 32-row
// image. Bits are read most significant first, so 0b0011'0000 sets columns 2 and 3 of row 0.
TEST(PointerShapeTest, MonochromeMasksMakeFourKindsOfPixel) {
  // 32 wide (pitch 4), 64 rows: 32 of AND mask, 32 of XOR mask.
  Bytes shape(4 * 64, 0);
  shape[0] = 0b0011'0000;                                    // row 0, AND set at columns 2 and 3
  shape[32 * 4] = 0b0101'0000;                               // row 0, XOR set at columns 1 and 3
  for (std::size_t r = 1; r < 32; ++r) shape[r * 4] = 0xFF;  // other rows transparent at columns 0..7
  auto image = pointer_image_from_shape({1, 32, 64, 4}, shape);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 32u);
  EXPECT_EQ(px(*image, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));        // AND 0 XOR 0: black
  EXPECT_EQ(px(*image, 1, 0), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));  // AND 0 XOR 1: white
  EXPECT_EQ(px(*image, 2, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));          // AND 1 XOR 0: clear
  EXPECT_EQ(px(*image, 3, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));          // AND 1 XOR 1: inverts
  // xor_mask has one byte per pixel, 0xFF only where AND and XOR are both set. has_mask reports
  // whether any pixel inverts, and clearing the XOR row's first byte below takes that away.
  EXPECT_EQ(image->xor_mask[2], 0);
  EXPECT_EQ(image->xor_mask[3], 0xFF);
  EXPECT_TRUE(image->has_mask());
  shape[32 * 4] = 0;
  EXPECT_FALSE(pointer_image_from_shape({1, 32, 64, 4}, shape)->has_mask());
  // Rows past the buffer: AND reads set, XOR clear, so transparent.
  auto cut = convert_pointer_shape(PointerShapeKind::Monochrome, 8, 2, 1, Bytes{0x00, 0x00, 0xFF});
  // The height given here is the image's, so two rows need four mask rows at pitch 1. AND rows 0
  // and 1 are the two 0x00 bytes, XOR row 2 is 0xFF, and XOR row 3 lies past the buffer.
  EXPECT_EQ(px(cut, 0, 0), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(px(cut, 0, 1), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));  // AND row 1 in, XOR row 3 past
}

// Colour is premultiplied by alpha. 0x80326364 gives blue 100, green 99, red 50 at alpha 128,
// which scale by 128/255 to 50, 50 and 25. Likewise 200, 100, 50 become 100, 50, 25.
TEST(PointerShapeTest, ColourIsPremultipliedAndMaskedColourInverts) {
  auto colour = convert_pointer_shape(PointerShapeKind::Color, 2, 1, 8, le32({0x80326364u, 0xFF0A0B0C}));
  EXPECT_EQ(px(colour, 0, 0), (std::array<std::uint8_t, 4>{50, 50, 25, 128}));
  auto c2 = convert_pointer_shape(PointerShapeKind::Color, 1, 1, 4, Bytes{200, 100, 50, 128});
  EXPECT_EQ(px(c2, 0, 0), (std::array<std::uint8_t, 4>{100, 50, 25, 128}));
  EXPECT_FALSE(c2.has_mask());
  // In masked colour the top byte acts as a mask. 0xFF with black is transparent, 0xFF with
  // 0x00FF00 inverts, and 0 draws the colour opaque. The fourth pixel, missing from the 12 bytes,
  // is clear and does not invert.
  auto masked =
      convert_pointer_shape(PointerShapeKind::MaskedColor, 4, 1, 16, le32({0xFF000000u, 0xFF00FF00u, 0x00123456u}));
  EXPECT_EQ(px(masked, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(masked.xor_mask[0], 0);
  EXPECT_EQ(px(masked, 1, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(masked.xor_mask[1], 0xFF);
  EXPECT_EQ(px(masked, 2, 0), (std::array<std::uint8_t, 4>{0x56, 0x34, 0x12, 255}));
  EXPECT_EQ(px(masked, 3, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));  // past the buffer
  EXPECT_EQ(masked.xor_mask[3], 0);
}

// Colour width is capped at 1024 and its rows at bytes over pitch (1280 / 128 = 10). Monochrome
// takes its width from pitch x 8 bits and half the rows present, so 63 rows round down to 31.
TEST(PointerShapeTest, DrawableSizes) {
  struct Case {
    const char* what;
    PointerShapeInfo info;
    std::size_t bytes;
    std::uint32_t width, height;  // 0 x 0: none
  };
  const Case cases[] = {
      {"wide colour cut to 1024", {2, 1500, 600, 6000}, 3'600'000, 1024, 600},
      {"colour rows limited by the bytes", {2, 32, 32, 128}, 128 * 10, 32, 10},
      {"monochrome odd rows rounded down", {1, 32, 64, 4}, 4 * 63, 32, 31},
      {"monochrome width from the pitch", {1, 64, 64, 4}, 4 * 64, 32, 32},
      {"pitch 0", {2, 32, 32, 0}, 4096, 0, 0},
      {"kind 3 is not drawn", {3, 32, 32, 128}, 4096, 0, 0},
      {"no bytes", {2, 32, 32, 128}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto image = pointer_image_from_shape(c.info, Bytes(c.bytes, 0x40));
    if (c.width == 0) {
      EXPECT_FALSE(image) << c.what;
      continue;
    }
    ASSERT_TRUE(image) << c.what;
    EXPECT_EQ(image->width, c.width) << c.what;
    EXPECT_EQ(image->height, c.height) << c.what;
  }
}

// Pixels map to clip space with x running 0..W onto -1..1 and y flipped, without clamping: x = -5
// on 100 gives 2 x -5 / 100 - 1 = -1.1. A zero-sized screen counts as 1 x 1, so a 1x1 pointer at
// 1,1 spans 1 to 3 and -1 to -3.
TEST(PointerQuadTest, ClipSpaceRectangle) {
  EXPECT_EQ(pointer_quad(1920, 1080, 0, 0, 32, 32),
            (ClipRect{-1.0f, 1.0f, static_cast<float>(64.0 / 1920 - 1), static_cast<float>(1 - 64.0 / 1080)}));
  auto outside = pointer_quad(100, 100, -5, -5, 10, 10);
  EXPECT_EQ(outside, (ClipRect{-1.1f, 1.1f, -0.9f, 0.9f}));
  EXPECT_EQ(pointer_quad(0, 0, 1, 1, 1, 1), (ClipRect{1.0f, -1.0f, 3.0f, -3.0f}));
}

// Every target pixel starts at B 200, G 100, R 0, A 77. The pointer blends or inverts B, G and R,
// while the target's alpha stays 77 throughout.
TEST(DrawPointerTest, OverThenInvertCutAtTheEdges) {
  std::vector<std::uint8_t> target(4 * 4 * 4);
  for (std::size_t i = 0; i < target.size(); i += 4) {
    target[i] = 200;
    target[i + 1] = 100;
    target[i + 2] = 0;
    target[i + 3] = 77;
  }
  PointerImage image;
  image.width = 2;
  image.height = 2;
  // Opaque red, half-transparent white (premultiplied), transparent, an inverting pixel.
  image.pixels = {0, 0, 255, 255, 128, 128, 128, 128, 0, 0, 0, 0, 0, 0, 0, 0};
  image.xor_mask = {0, 0, 0, 0xFF};
  BgraView view{target.data(), 4, 4, 16};
  draw_pointer(view, image, 3, 3);  // only its top-left pixel lies inside
  auto at = [&](int x, int y) {
    const auto* p = &target[static_cast<std::size_t>(y * 16 + x * 4)];
    return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(3, 3), (std::array<std::uint8_t, 4>{0, 0, 255, 77}));
  EXPECT_EQ(at(2, 2), (std::array<std::uint8_t, 4>{200, 100, 0, 77}));
  draw_pointer(view, image, 0, 0);
  EXPECT_EQ(at(0, 0), (std::array<std::uint8_t, 4>{0, 0, 255, 77}));
  // 200 x 127/255 is about 99.6 and 100 x 127/255 about 49.8, so 128 plus each rounds to 228 and
  // 178.
  EXPECT_EQ(at(1, 0), (std::array<std::uint8_t, 4>{228, 178, 128, 77}));  // 128 + v x 127/255
  EXPECT_EQ(at(0, 1), (std::array<std::uint8_t, 4>{200, 100, 0, 77}));
  EXPECT_EQ(at(1, 1), (std::array<std::uint8_t, 4>{55, 155, 255, 77}));  // inverted
  draw_pointer(view, image, -1, -1);                                     // only its bottom-right pixel lies inside
  // The bottom-right, inverting pixel now lands on 0,0, which holds the red drawn earlier, so 0,
  // 0, 255 turns to 255, 255, 0.
  EXPECT_EQ(at(0, 0), (std::array<std::uint8_t, 4>{255, 255, 0, 77}));
}

}  // namespace
}  // namespace hoplark::host
