// The Linux stand-ins one by one: the CPU converter's pool, the synthetic
// capture's pictures and waits, and OpenH264 behind the encoder contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "capture/posix/synthetic_capture.h"
#include "compose/pointer.h"
#include "encoding/posix/openh264_encoder.h"
#include "host_testing/core_fixture.h"
#include "video/annexb.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

TEST(CpuNv12ConverterTest, PoolsSixPicturesAndStartsAfreshAtANewSize) {
  CpuNv12Converter converter;
  std::vector<std::uint8_t> bgra(16 * 8 * 4, 128);
  BgraPixels composed{bgra.data(), 16, 8, 64};
  auto early = converter.convert(composed);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().to_string(), "no output size yet");
  converter.set_output_size(8, 4);
  std::vector<Picture> held;
  std::set<const PictureSurface*> surfaces;
  for (int i = 0; i < 7; ++i) {
    auto p = converter.convert(composed);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, 8u);
    surfaces.insert(p->surface.get());
    held.push_back(*p);
  }
  EXPECT_EQ(surfaces.size(), 7u);  // the seventh has an image of its own
  const PictureSurface* first = held.front().surface.get();
  const PictureSurface* seventh = held.back().surface.get();
  held.pop_back();
  held.erase(held.begin());  // the first pooled image is free again
  auto again = converter.convert(composed);
  EXPECT_EQ(again->surface.get(), first);
  EXPECT_NE(again->surface.get(), seventh);
  converter.set_output_size(4, 2);
  auto smaller = converter.convert(composed);
  EXPECT_EQ(nv12_of(*smaller)->width(), 4u);
  EXPECT_EQ(nv12_of(held.front())->width(), 8u);  // pictures made before keep their size
}

// How far the converter's planes are from the reference scaler's on the same
// source: the largest difference and the mean one, over luma and chroma.
struct Drift {
  int max = 0;
  double mean = 0;
};
Drift drift_from_reference(const std::vector<std::uint8_t>& bgra, std::uint32_t sw, std::uint32_t sh, std::uint32_t w,
                           std::uint32_t h) {
  BgraPixels source{bgra.data(), sw, sh, std::size_t{sw} * 4};
  CpuNv12Converter converter;
  converter.set_output_size(w, h);
  auto picture = converter.convert(source);
  EXPECT_TRUE(picture);
  if (!picture) return {999, 999};
  Nv12Image reference(w, h);
  Nv12Scaler().convert(source, reference);
  auto got = nv12_of(*picture)->bytes();
  auto want = reference.bytes();
  EXPECT_EQ(got.size(), want.size());
  Drift d;
  double sum = 0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    int diff = std::abs(int{got[i]} - int{want[i]});
    d.max = std::max(d.max, diff);
    sum += diff;
  }
  d.mean = sum / static_cast<double>(want.size());
  return d;
}

TEST(CpuNv12ConverterTest, MatchesTheBt709ReferenceAtTheSameSizeAndWhenScaled) {
  // Saturated colours, where another matrix (BT.601) or swapped channels
  // would be tens of steps off: every pixel its own colour at the same size,
  // where the result must be the reference's byte for byte. Scaled, smooth
  // colour ramps: libyuv's filter drops its fractions where the reference
  // rounds, so most bytes are one step off, never more than two; a wrong
  // size, stride, channel order or sampling grid is far beyond that.
  auto pixels = [](std::uint32_t w, std::uint32_t h, bool smooth) {
    std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        auto* p = &bgra[(std::size_t{y} * w + x) * 4];
        if (smooth) {
          p[0] = static_cast<std::uint8_t>(255 * x / w);
          p[1] = static_cast<std::uint8_t>(255 * y / h);
          p[2] = static_cast<std::uint8_t>(255 - 255 * (x + y) / (w + h));
        } else {
          std::uint32_t n = (x * 2654435761u) ^ (y * 40503u);
          p[0] = static_cast<std::uint8_t>(n);
          p[1] = static_cast<std::uint8_t>(n >> 8);
          p[2] = static_cast<std::uint8_t>(n >> 16);
        }
        p[3] = 0xFF;
      }
    }
    return bgra;
  };
  struct Case {
    std::uint32_t sw, sh, w, h;
    bool smooth;
    int max;
    double mean;
  };
  for (auto c : {Case{37, 21, 37, 21, false, 0, 0.0}, Case{64, 48, 64, 48, false, 0, 0.0},
                 Case{1920, 1080, 1280, 720, true, 2, 1.0}, Case{1280, 800, 1024, 640, true, 2, 1.0},
                 Case{333, 201, 160, 90, true, 2, 1.0}}) {
    auto d = drift_from_reference(pixels(c.sw, c.sh, c.smooth), c.sw, c.sh, c.w, c.h);
    EXPECT_LE(d.max, c.max) << c.sw << "x" << c.sh << " to " << c.w << "x" << c.h;
    EXPECT_LE(d.mean, c.mean) << c.sw << "x" << c.sh << " to " << c.w << "x" << c.h;
  }
}

TEST(CpuNv12ConverterTest, ThePointerOnTheScreenStaysWithinTheReferenceFilter) {
  // Real content with hard edges: the filters may differ more at an edge,
  // not across the picture.
  auto screen = SyntheticScreen::make(1920, 1080);
  std::vector<std::uint8_t> bgra(1920 * 1080 * 4);
  BgraView view{bgra.data(), 1920, 1080, 1920 * 4};
  screen->draw(view, 7);
  draw_pointer(view, screen->pointer_image(), 600, 400);
  auto d = drift_from_reference(bgra, 1920, 1080, 1280, 720);
  EXPECT_LE(d.mean, 1.0);
}

struct CaptureFixture {
  host_testing::CoreLog log;
  std::shared_ptr<SyntheticScreen> screen = SyntheticScreen::make(320, 200);
  std::vector<std::chrono::nanoseconds> naps;
  std::unique_ptr<DesktopCapture> capture =
      *open_capture(log.sink(), screen, [this](std::chrono::nanoseconds d) { naps.push_back(d); });
  const MonoTime t0 = MonoTime(100s);
};

TEST(SyntheticCaptureTest, PicturesComeWhenTheScreenOrThePointerMoves) {
  CaptureFixture f;
  EXPECT_EQ(f.capture->monitor(), (MonitorRect{0, 0, 320, 200, 96}));
  EXPECT_EQ(f.capture->desktop_name(), std::nullopt);
  f.capture->set_output_size(160, 100);
  auto first = f.capture->next_picture(f.t0, 50ms);
  ASSERT_TRUE(std::holds_alternative<Picture>(first));
  EXPECT_EQ(std::get<Picture>(first).width, 160u);
  EXPECT_TRUE(f.naps.empty());
  // Within the same 1/60 s nothing changes: it waits until the content moves...
  auto second = f.capture->next_picture(f.t0 + 1ms, 50ms);
  ASSERT_EQ(f.naps.size(), 1u);
  EXPECT_EQ(f.naps[0], SyntheticScreen::kTick - 1ms);
  EXPECT_TRUE(std::holds_alternative<Picture>(second));
  // ...or as long as it was asked, and then has nothing new.
  auto third = f.capture->next_picture(f.t0 + 20ms, 5ms);
  EXPECT_TRUE(std::holds_alternative<NothingNew>(third));
  EXPECT_EQ(f.naps.back(), 5ms);
  // A pointer move makes a picture at once.
  f.screen->move_pointer({10, 10});
  EXPECT_TRUE(std::holds_alternative<Picture>(f.capture->next_picture(f.t0 + 20ms, 5ms)));
  // The same output size changes nothing; another one gives a picture at once.
  f.capture->set_output_size(160, 100);
  EXPECT_TRUE(std::holds_alternative<NothingNew>(f.capture->next_picture(f.t0 + 20ms, 0ms)));
  f.capture->set_output_size(320, 200);
  auto resized = f.capture->next_picture(f.t0 + 20ms, 0ms);
  ASSERT_TRUE(std::holds_alternative<Picture>(resized));
  EXPECT_EQ(std::get<Picture>(resized).height, 200u);
  EXPECT_TRUE(f.capture->restart(f.t0 + 30ms));
}

TEST(SyntheticCaptureTest, APictureTheLoopWouldDropIsNotMade) {
  CaptureFixture f;
  f.capture->set_output_size(160, 100);
  ASSERT_TRUE(std::holds_alternative<Picture>(f.capture->next_picture(f.t0, 0ms)));
  // The next picture is due 36 ms after the first: the screen moved and the
  // pointer too, but a picture now would come early. A short wait ends with
  // nothing, having slept through it...
  f.capture->next_due(f.t0 + 36ms);
  f.screen->move_pointer({40, 40});
  EXPECT_TRUE(std::holds_alternative<NothingNew>(f.capture->next_picture(f.t0 + 17ms, 5ms)));
  EXPECT_EQ(f.naps, (std::vector<std::chrono::nanoseconds>{5ms}));
  // ...and a longer one sleeps to the last tick before the due instant (the
  // second, at 33.3 ms) and draws then.
  EXPECT_TRUE(std::holds_alternative<Picture>(f.capture->next_picture(f.t0 + 22ms, 50ms)));
  EXPECT_EQ(f.naps.back(), SyntheticScreen::kTick * 2 - 22ms);
  // A due instant before the next tick gives the next tick.
  f.capture->next_due(f.t0 + 40ms);
  EXPECT_TRUE(std::holds_alternative<Picture>(f.capture->next_picture(f.t0 + 45ms, 50ms)));
  EXPECT_EQ(f.naps.back(), SyntheticScreen::kTick * 3 - 45ms);
  // With no instant, a change is drawn at once.
  f.capture->next_due(std::nullopt);
  f.screen->move_pointer({50, 50});
  EXPECT_TRUE(std::holds_alternative<Picture>(f.capture->next_picture(f.t0 + 51ms, 0ms)));
  EXPECT_EQ(f.naps.size(), 3u);
}

TEST(SyntheticCaptureTest, ThePointerIsDrawnWhereItWasPut) {
  CaptureFixture f;
  f.capture->set_output_size(320, 200);
  f.screen->move_pointer({100, 50});
  auto p = std::get<Picture>(f.capture->next_picture(f.t0, 0ms));
  const auto* image = nv12_of(p);
  ASSERT_TRUE(image);
  auto luma = [&](int x, int y) { return image->luma()[static_cast<std::size_t>(y) * 320 + x]; };
  EXPECT_EQ(luma(100 + 4, 50 + 15), 235);  // inside the white arrow
  EXPECT_EQ(luma(100, 50 + 15), 16);       // its black edge
  EXPECT_LT(luma(100 + 20, 50 + 5), 160);  // the screen beside it
}

TEST(OpenH264EncoderTest, KeepsTheEncoderContract) {
  host_testing::CoreLog log;
  auto screen = SyntheticScreen::make(320, 240);
  auto capture = *open_capture(log.sink(), screen);
  capture->set_output_size(320, 240);
  auto picture = std::get<Picture>(capture->next_picture(MonoTime(1s), 0ms));
  auto opened = open_video_encoder({320, 240, 30, 500'000}, log.sink());
  ASSERT_TRUE(opened) << opened.error();
  auto& encoder = **opened;
  EXPECT_EQ(encoder.name(), kOpenH264Name);
  EXPECT_FALSE(encoder.is_hardware());
  EXPECT_EQ(log.count_containing("encoder: opened OpenH264 (the Linux stand-in encoder), software, 320x240 at 30 fps, "
                                 "500000 bit/s"),
            1);
  ASSERT_TRUE(encoder.open({320, 240, 30, 500'000}));  // the same values, no picture between: kept
  EXPECT_EQ(log.count_containing("encoder: opened"), 1);

  auto key = encoder.encode(picture, true);
  ASSERT_TRUE(key) << key.error();
  ASSERT_EQ(key->size(), 1u);
  auto units = video::annexb_to_avcc(key->front());
  EXPECT_TRUE(units.key);
  ASSERT_TRUE(units.sps && units.pps);
  auto header = encoder.sequence_header();
  ASSERT_TRUE(header);
  auto sets = video::annexb_to_avcc(*header);
  EXPECT_EQ(sets.sps, units.sps);
  EXPECT_EQ(sets.pps, units.pps);
  auto delta = encoder.encode(picture, false);
  ASSERT_TRUE(delta);
  for (const auto& out : *delta) EXPECT_FALSE(video::annexb_to_avcc(out).key);
  EXPECT_TRUE(video::annexb_to_avcc(encoder.encode(picture, true)->front()).key);  // on request

  auto wrong = encoder.encode(Picture{picture.surface, 160, 120}, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "a 160x120 picture for an encoder opened at 320x240");
  auto not_ours = encoder.encode(Picture{std::make_shared<PictureSurface>(), 320, 240}, false);
  ASSERT_FALSE(not_ours);
  EXPECT_EQ(not_ours.error().to_string(), "the picture is not one this encoder can read");

  auto zero = encoder.open({0, 720, 30, 500'000});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "no encoder opens at 0x720");
  EXPECT_EQ(encoder.name(), "no encoder");
  EXPECT_FALSE(encoder.sequence_header());
  auto closed = encoder.encode(picture, false);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().to_string(), "the encoder is not open");
}

}  // namespace
}  // namespace hoplark::host
