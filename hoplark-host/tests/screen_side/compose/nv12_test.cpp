// BGRA to NV12 on the CPU: BT.709 studio range, scaled whole to whole.
#include <gtest/gtest.h>

#include "compose/nv12.h"

namespace hoplark::host {
namespace {

// Black maps to Y 16 and white to Y 235, with U and V at 128. Greys therefore keep neutral chroma
// and only Y moves, and mid grey 128 lands at 126 rather than halfway.
TEST(Bt709Test, ReferenceColours) {
  struct Case {
    std::uint8_t r, g, b;
    Yuv yuv;
  };
  for (auto c :
       {Case{0, 0, 0, {16, 128, 128}}, Case{255, 255, 255, {235, 128, 128}}, Case{255, 0, 0, {63, 102, 240}},
        Case{0, 255, 0, {173, 42, 26}}, Case{0, 0, 255, {32, 240, 118}}, Case{128, 128, 128, {126, 128, 128}}}) {
    EXPECT_EQ(bt709_limited(c.r, c.g, c.b), c.yuv) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

// Builds packed w x h BGRA with no row padding, bytes in B, G, R, A order and alpha fixed at 255.
// w is widened to size_t before the multiply.
std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < out.size(); i += 4) {
    out[i] = b;
    out[i + 1] = g;
    out[i + 2] = r;
    out[i + 3] = 255;
  }
  return out;
}

// A uniform source leaves no edge for any filter to blend. So shrinking to 40x30 or odd 7x5, and
// enlarging to 128x96, must all give the one converted colour in every luma byte and every
// interleaved U, V pair.
TEST(Nv12ScalerTest, ASolidColourStaysThatColourAtAnySize) {
  auto src = solid(64, 48, 30, 140, 200);
  auto want = bt709_limited(200, 140, 30);
  for (auto [w, h] : {std::pair{64u, 48u}, {40u, 30u}, {128u, 96u}, {7u, 5u}}) {
    Nv12Image out(w, h);
    Nv12Scaler scaler;
    scaler.convert({src.data(), 64, 48, 64 * 4}, out);
    for (auto y : out.luma()) ASSERT_EQ(y, want.y) << w;
    auto chroma = out.chroma();
    ASSERT_EQ(chroma.size(), out.chroma_stride() * out.chroma_rows());
    for (std::size_t i = 0; i < chroma.size(); i += 2) {
      ASSERT_EQ(chroma[i], want.u) << w;
      ASSERT_EQ(chroma[i + 1], want.v) << w;
    }
  }
}

// At 4x2 the chroma plane holds two interleaved U, V pairs, one per 2x2 block. Black and white
// both carry neutral chroma, so both pairs are 128 whatever the averaging does.
TEST(Nv12ScalerTest, SameSizeKeepsEachPixelAndAveragesChroma) {
  // Left half black, right half white, 4 x 2.
  std::vector<std::uint8_t> src = {0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                   0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255};
  Nv12Image out(4, 2);
  Nv12Scaler scaler;
  scaler.convert({src.data(), 4, 2, 16}, out);
  std::vector<std::uint8_t> luma(out.luma().begin(), out.luma().end());
  EXPECT_EQ(luma, (std::vector<std::uint8_t>{16, 16, 235, 235, 16, 16, 235, 235}));
  std::vector<std::uint8_t> chroma(out.chroma().begin(), out.chroma().end());
  EXPECT_EQ(chroma, (std::vector<std::uint8_t>{128, 128, 128, 128}));
}

// Going from 8x2 to 4x1 gives each output pixel one black and one white column. Their mean, about
// 127.5, must land within one step of grey 128's Y.
TEST(Nv12ScalerTest, HalvingAveragesNeighbours) {
  // Columns alternate black and white: halved, every pixel is mid grey.
  std::vector<std::uint8_t> src(8 * 2 * 4);
  for (std::size_t x = 0; x < 8; ++x) {
    for (std::size_t y = 0; y < 2; ++y) {
      std::uint8_t v = x % 2 ? 255 : 0;
      for (int c = 0; c < 3; ++c) src[(y * 8 + x) * 4 + c] = v;
    }
  }
  Nv12Image out(4, 1);
  Nv12Scaler scaler;
  scaler.convert({src.data(), 8, 2, 32}, out);
  for (auto y : out.luma()) EXPECT_NEAR(y, bt709_limited(128, 128, 128).y, 1);
}

}  // namespace
}  // namespace hoplark::host
