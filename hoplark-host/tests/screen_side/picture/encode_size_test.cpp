/*
 * Checks encode_size, which turns a source size and an asked width into the size to encode at. The
 * asked width is held to 320..3840 and the source is never scaled up. Both sides come out even and
 * at least 2: 1366x768 at 683 gives 682x384, and 1x1 gives 2x2.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "picture/encode_size.h"

namespace hoplark::host {
namespace {

TEST(EncodeSizeTest, ScalesByWidthNeverUpAndEven) {
  struct Case {
    std::uint32_t w, h, target;
    EncodeSize want;
  };
  const Case cases[] = {
      {1366, 768, 1366, {1366, 768}},
      {1366, 768, 683, {682, 384}},
      {1, 1, 1280, {2, 2}},
      {2560, 1440, 1280, {1280, 720}},
      {2560, 1440, 640, {640, 360}},
      {2560, 1440, 5000, {2560, 1440}},
      {7680, 4320, 2560, {2560, 1440}},
      // The asked width is held to 320..3840 before it scales anything.
      {2560, 1440, 100, {320, 180}},
      {2560, 1440, 319, {320, 180}},
      {1920, 1080, 0, {320, 180}},
      {7680, 4320, 5000, {3840, 2160}},
      {7680, 4320, 3841, {3840, 2160}},
      {7680, 4320, 4'294'967'295u, {3840, 2160}},
      {200, 100, 100, {200, 100}},
      {0, 1081, 640, {2, 1080}},
      {5, 3, 320, {4, 2}},
      {100, 4'294'967'295u, 3840, {100, 4'294'967'294u}},
      {1000, 999, 500, {500, 500}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_size(c.w, c.h, c.target), c.want) << c.w << "x" << c.h << " to " << c.target;
  }
}

}  // namespace
}  // namespace hoplark::host
