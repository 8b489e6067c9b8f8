// The Linux stand-ins one by one: the CPU converter's pool, the synthetic
// capture's pictures and waits, and OpenH264 behind the encoder contract.
#include <gtest/gtest.h>

#include <set>

#include "video/annexb.h"
#include "capture/posix/synthetic_capture.h"
#include "encoding/posix/openh264_encoder.h"
#include "testing/core_fixture.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

// Converting before an output size is set fails. Seven pictures held at once get seven separate
// surfaces; once the first and the seventh are let go, the next conversion reuses the first and
// not the seventh. A new size gives new images, while pictures already handed out keep theirs.
TEST(CpuNv12ConverterTest, PoolsSixPicturesAndStartsAfreshAtANewSize) {
  CpuNv12Converter converter;
  // A 16x8 BGRA frame, four bytes a pixel with every byte 128; the 64 below is its row stride in
  // bytes.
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
    // Keeping each Picture keeps its shared surface alive, so the converter cannot hand the same
    // image out twice while it is held.
    held.push_back(*p);
  }
  EXPECT_EQ(surfaces.size(), 7u);  // the seventh has an image of its own
  const PictureSurface* first = held.front().surface.get();
  const PictureSurface* seventh = held.back().surface.get();
  held.pop_back();
  held.erase(held.begin());  // the first pooled image is free again
  // With pictures two to six still held, the first surface is the only pooled image that is free.
  auto again = converter.convert(composed);
  EXPECT_EQ(again->surface.get(), first);
  EXPECT_NE(again->surface.get(), seventh);
  // A new output size makes the next picture at 4x2.
  converter.set_output_size(4, 2);
  auto smaller = converter.convert(composed);
  EXPECT_EQ(nv12_of(*smaller)->width(), 4u);
  EXPECT_EQ(nv12_of(held.front())->width(), 8u);  // pictures made before keep their size
}

// The capture gets a nap callback that records each wait instead of sleeping, so the tests read
// the waits without any time passing. log, screen and naps are declared before capture because its
// initializer uses them and the lambda keeps this.
struct CaptureFixture {
  testing::CoreLog log;
  std::shared_ptr<SyntheticScreen> screen = SyntheticScreen::make(320, 200);
  std::vector<std::chrono::nanoseconds> naps;
  std::unique_ptr<DesktopCapture> capture =
      *open_capture(log.sink(), screen, [this](std::chrono::nanoseconds d) { naps.push_back(d); });
  // A fixed monotonic start that the tests move forward by hand.
  const MonoTime t0 = MonoTime(100s);
};

TEST(SyntheticCaptureTest, PicturesComeWhenTheScreenOrThePointerMoves) {
  CaptureFixture f;
  // The synthetic monitor sits at the origin with the screen's size and 96 dpi, and it has no
  // desktop name.
  EXPECT_EQ(f.capture->monitor(), (MonitorRect{0, 0, 320, 200, 96}));
  EXPECT_EQ(f.capture->desktop_name(), std::nullopt);
  f.capture->set_output_size(160, 100);
  // The first call makes a picture at the output size at once, with no nap.
  auto first = f.capture->next_picture(f.t0, 50ms);
  ASSERT_TRUE(std::holds_alternative<Picture>(first));
  EXPECT_EQ(std::get<Picture>(first).width, 160u);
  EXPECT_TRUE(f.naps.empty());
  // Within the same 1/60 s nothing changes: it waits until the content moves...
  auto second = f.capture->next_picture(f.t0 + 1ms, 50ms);
  ASSERT_EQ(f.naps.size(), 1u);
  // From t0 + 1 ms the nap covers the rest of the tick; after it the content has moved, so a
  // picture comes.
  EXPECT_EQ(f.naps[0], SyntheticScreen::kTick - 1ms);
  EXPECT_TRUE(std::holds_alternative<Picture>(second));
  // ...or as long as it was asked, and then has nothing new.
  auto third = f.capture->next_picture(f.t0 + 20ms, 5ms);
  // With ticks of 1/60 s, the next change after t0 + 20 ms lies past t0 + 25 ms, so the whole 5 ms
  // is napped and nothing new comes.
  EXPECT_TRUE(std::holds_alternative<NothingNew>(third));
  EXPECT_EQ(f.naps.back(), 5ms);
  // A pointer move makes a picture at once.
  f.screen->move_pointer({10, 10});
  EXPECT_TRUE(std::holds_alternative<Picture>(f.capture->next_picture(f.t0 + 20ms, 5ms)));
  // The same output size changes nothing; another one gives a picture at once.
  f.capture->set_output_size(160, 100);
  // A zero wait with nothing changed answers NothingNew at once.
  EXPECT_TRUE(std::holds_alternative<NothingNew>(f.capture->next_picture(f.t0 + 20ms, 0ms)));
  f.capture->set_output_size(320, 200);
  auto resized = f.capture->next_picture(f.t0 + 20ms, 0ms);
  ASSERT_TRUE(std::holds_alternative<Picture>(resized));
  EXPECT_EQ(std::get<Picture>(resized).height, 200u);
  // Restarting the synthetic capture succeeds.
  EXPECT_TRUE(f.capture->restart(f.t0 + 30ms));
}

TEST(SyntheticCaptureTest, ThePointerIsDrawnWhereItWasPut) {
  CaptureFixture f;
  f.capture->set_output_size(320, 200);
  f.screen->move_pointer({100, 50});
  auto p = std::get<Picture>(f.capture->next_picture(f.t0, 0ms));
  const auto* image = nv12_of(p);
  ASSERT_TRUE(image);
  // Luma is read row by row with a 320-byte row, which is the output width.
  auto luma = [&](int x, int y) { return image->luma()[static_cast<std::size_t>(y) * 320 + x]; };
  // 235 and 16 are the top and the bottom of limited-range luma, so they mark white and black.
  EXPECT_EQ(luma(100 + 4, 50 + 15), 235);  // inside the white arrow
  EXPECT_EQ(luma(100, 50 + 15), 16);       // its black edge
  EXPECT_LT(luma(100 + 20, 50 + 5), 160);  // the screen beside it
}

TEST(OpenH264EncoderTest, KeepsTheEncoderContract) {
  testing::CoreLog log;
  auto screen = SyntheticScreen::make(320, 240);
  auto capture = *open_capture(log.sink(), screen);
  capture->set_output_size(320, 240);
  auto picture = std::get<Picture>(capture->next_picture(MonoTime(1s), 0ms));
  // The arguments are width, height, frames per second and bits per second.
  auto opened = open_video_encoder(320, 240, 30, 500'000, log.sink());
  ASSERT_TRUE(opened) << opened.error();
  auto& encoder = **opened;
  EXPECT_EQ(encoder.name(), kOpenH264Name);
  EXPECT_FALSE(encoder.is_hardware());
  EXPECT_EQ(log.count_containing("encoder: opened OpenH264 (the Linux stand-in encoder), software, 320x240 at 30 fps, "
                                 "500000 bit/s"),
            1);
  // Opening again with the same values and no picture in between keeps the encoder, so no second
  // opened line is logged.
  ASSERT_TRUE(encoder.open(320, 240, 30, 500'000));  // the same values, no picture between: kept
  EXPECT_EQ(log.count_containing("encoder: opened"), 1);

  // A forced key frame comes as one Annex B buffer whose units carry SPS and PPS, and the sequence
  // header must hold the same two sets.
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
  // Without a request, no buffer of the delta frame holds a key frame.
  for (const auto& out : *delta) EXPECT_FALSE(video::annexb_to_avcc(out).key);
  EXPECT_TRUE(video::annexb_to_avcc(encoder.encode(picture, true)->front()).key);  // on request

  // The surface is a real one from the capture, but the size differs from the size the encoder was
  // opened at, so it refuses the picture.
  auto wrong = encoder.encode(Picture{picture.surface, 160, 120}, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "a 160x120 picture for an encoder opened at 320x240");
  // An empty PictureSurface of the right size is refused as unreadable.
  auto not_ours = encoder.encode(Picture{std::make_shared<PictureSurface>(), 320, 240}, false);
  ASSERT_FALSE(not_ours);
  EXPECT_EQ(not_ours.error().to_string(), "the picture is not one this encoder can read");

  // A zero width fails the open and leaves the encoder closed: it has no name, no header, and it
  // refuses to encode.
  auto zero = encoder.open(0, 720, 30, 500'000);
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
