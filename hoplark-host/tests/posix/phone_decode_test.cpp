// The test phone's decoding against the Linux stand-ins' stream: every
// picture the video loop sends decodes at the asked size, the pointer is
// found where the screen drew it, and a move shows in a later picture.
#include <gtest/gtest.h>

#include <cstdlib>

#include "picture_watch.h"
#include "png_file.h"
#include "posix/capture/synthetic_capture.h"
#include "posix/encoder/openh264_encoder.h"
#include "testing/core_fixture.h"
#include "video_loop/video_loop.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

// Where the arrow's white inside begins (one column and three rows into the
// arrow) in a picture that is the screen scaled by 2/3.
phone::PointerSpot expected_spot(ScreenPoint p) {
  return {(p.x + 1) * 2 / 3, (p.y + 3) * 2 / 3};
}

void expect_near(std::optional<phone::PointerSpot> seen, phone::PointerSpot want) {
  ASSERT_TRUE(seen);
  EXPECT_LE(std::abs(seen->x - want.x), 2) << seen->x << " vs " << want.x;
  EXPECT_LE(std::abs(seen->y - want.y), 2) << seen->y << " vs " << want.y;
}

TEST(PhoneDecodeTest, PicturesDecodeAtTheAskedSizeAndShowThePointerMove) {
  testing::CoreLog log;
  testing::TempDir dir;
  auto screen = SyntheticScreen::make(960, 540);
  const ScreenPoint first{600, 300}, second{150, 420};
  screen->move_pointer(first);
  MonoTime now = MonoTime(5'000s);
  const MonoTime start = now;
  auto capture = open_capture(log.sink(), screen, [&now](std::chrono::nanoseconds d) { now += d; });
  ASSERT_TRUE(capture);
  VideoSettings settings{640, 30, 2'000'000};
  auto encoder = open_video_encoder(640, 360, settings.fps, settings.bitrate, log.sink());
  ASSERT_TRUE(encoder) << encoder.error();
  auto [queue, rx] = OutQueue::make();
  auto loop = VideoLoop::open({std::move(*capture), std::move(*encoder)}, settings, queue, log.sink(), start);
  ASSERT_TRUE(loop) << loop.error();
  auto decoder = phone::open_h264_decoder();
  ASSERT_TRUE(decoder) << decoder.error();
  phone::PictureWatch watch(std::move(*decoder));

  std::uint64_t sent = 0;
  std::optional<std::uint64_t> moved_after;  // pictures decoded before the move
  while (now < start + 3s) {
    if (!moved_after && now >= start + 1500ms) {
      expect_near(watch.last_pointer(), expected_spot(first));
      EXPECT_FALSE(watch.moved_to());
      screen->move_pointer(second);
      moved_after = watch.decoded();
    }
    auto before = now;
    ASSERT_EQ(loop->step(now, 50ms), std::nullopt) << log.all();
    while (auto item = rx.try_recv()) {
      phone::HostFrame f;
      if (auto* v = std::get_if<OutItem::Video>(&item->value)) {
        f = {1, std::vector<std::uint8_t>(v->bytes.begin() + 5, v->bytes.end())};
        ++sent;
      } else if (auto* e = std::get_if<OutItem::Frame>(&item->value)) {
        f = {2, std::vector<std::uint8_t>(e->bytes.begin() + 5, e->bytes.end())};
      }
      ASSERT_TRUE(watch.take(f, std::chrono::steady_clock::now())) << "picture " << sent;
    }
    if (now == before) now += 1ms;
  }
  EXPECT_EQ(watch.decoded(), sent);
  ASSERT_TRUE(watch.last());
  EXPECT_EQ(watch.last()->width, 640u);
  EXPECT_EQ(watch.last()->height, 360u);
  expect_near(watch.first_pointer(), expected_spot(first));
  expect_near(watch.moved_to(), expected_spot(second));
  expect_near(watch.last_pointer(), expected_spot(second));

  auto png = dir.path() / "last.png";
  auto rgb = phone::rgb_of(*watch.last());
  ASSERT_TRUE(phone::write_png(png, rgb, 640, 360));
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
}

}  // namespace
}  // namespace hoplark::host
