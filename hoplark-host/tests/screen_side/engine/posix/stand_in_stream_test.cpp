// The video loop with the Linux stand-ins (synthetic screen, CPU conversion,
// OpenH264): ten seconds of its output, rebuilt as a phone saves it, decode
// with ffmpeg into pictures of the stream's size and count, and the pointer
// shows where it was put.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "base_testing/files.h"
#include "engine/posix/in_process_engine.h"
#include "host_testing/core_fixture.h"
#include "phone/picture_stream.h"
#include "video_loop/video_loop.h"
#include "wire/frame.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

// Runs a command and gives its standard output; nothing when it failed.
std::optional<std::string> run(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// The mean luma of the decoded pictures' patch that lies under the inside of
// the arrow at screen point p (the screen scaled by 2/3).
double luma_under_arrow(const std::vector<std::uint8_t>& gray, std::size_t picture, ScreenPoint p) {
  constexpr std::size_t w = 640, h = 360;
  double sum = 0;
  int n = 0;
  for (int r = 12; r <= 18; ++r) {
    for (int c = 2; c <= 6; ++c) {
      std::size_t x = static_cast<std::size_t>((p.x + c) * 2 / 3), y = static_cast<std::size_t>((p.y + r) * 2 / 3);
      sum += gray.at(picture * w * h + y * w + x);
      ++n;
    }
  }
  return sum / n;
}

TEST(StandInStreamTest, TenSecondsDecodeWithThePointerWhereItWasPut) {
#if defined(__SANITIZE_THREAD__)
  // One thread encodes 300 real pictures here: nothing for the race checker
  // to see, and many minutes of its slowdown. The native build runs it.
  GTEST_SKIP() << "single-threaded and too slow under ThreadSanitizer";
#endif
  ASSERT_TRUE(run("command -v ffmpeg ffprobe >/dev/null")) << "ffmpeg and ffprobe are needed (tools/setup)";
  host_testing::CoreLog log;
  hoplark::base_testing::TempDir dir;
  auto screen = SyntheticScreen::make(960, 540);
  const ScreenPoint first{600, 300}, second{150, 420};
  screen->move_pointer(first);
  // The loop reads this clock as the engine's video thread has it do.
  ManualClock clock;
  const MonoTime start = clock.mono_now();
  // The capture's waits move the test's clock instead of sleeping.
  PictureFactory factory(stand_in_capture_opener(screen, [&clock](std::chrono::nanoseconds d) { clock.advance(d); }),
                         stand_in_encoder_opener(), log.sink());
  auto source = factory.make({640, 30, 2'000'000});
  ASSERT_TRUE(source) << source.error();
  auto [queue, rx] = OutQueue::make();
  VideoLoop loop(std::move(*source), queue, log.sink(), start);

  phone::AnnexBRebuilder stream;
  std::vector<std::uint8_t> annexb;
  std::uint64_t frames = 0, keys = 0;
  std::vector<std::uint32_t> sent_ms;  // each picture's header time
  std::vector<std::string> events;
  std::optional<std::uint64_t> moved_at;  // the first picture after the pointer moved
  while (clock.mono_now() < start + 10s) {
    if (!moved_at && clock.mono_now() >= start + 5s) {
      screen->move_pointer(second);
      moved_at = frames;
    }
    auto before = clock.mono_now();
    ASSERT_EQ(loop.step(clock, 50ms), std::nullopt) << log.all();
    while (auto item = rx.try_recv()) {
      phone::HostFrame f;
      if (auto* v = std::get_if<OutItem::Video>(&item->value)) {
        f = {1, std::vector<std::uint8_t>(v->bytes.begin() + 5, v->bytes.end())};
        ++frames;
        const auto header = wire::VideoHeader::from_be(f.payload);
        ASSERT_TRUE(header);
        sent_ms.push_back(header->ms);
        keys += v->key ? 1 : 0;
      } else if (auto* e = std::get_if<OutItem::Frame>(&item->value)) {
        f = {2, std::vector<std::uint8_t>(e->bytes.begin() + 5, e->bytes.end())};
        events.push_back(parse_json(std::string(f.payload.begin(), f.payload.end())).value()["t"]);
      }
      ASSERT_TRUE(stream.take(f, annexb));
    }
    if (clock.mono_now() == before) clock.advance(1ms);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"stream", "codec"}));
  EXPECT_EQ(keys, 1u);
  // Full rate for the first 4 s, then the idle cap of 10 a second: a picture
  // goes out between 2.5 ms before and 2.5 ms after its interval (the
  // header's whole milliseconds widen that by one).
  for (std::size_t i = 1; i < sent_ms.size(); ++i) {
    auto gap = sent_ms[i] - sent_ms[i - 1];
    if (sent_ms[i] < 4'000) {
      EXPECT_TRUE(gap >= 30 && gap <= 36) << sent_ms[i] << " " << gap;
    } else if (sent_ms[i - 1] >= 4'000) {
      EXPECT_TRUE(gap >= 97 && gap <= 103) << sent_ms[i] << " " << gap;
    }
  }
  EXPECT_GE(frames, 4u * 27 + 6 * 9);
  EXPECT_LE(frames, 4u * 30 + 6 * 10);
  EXPECT_TRUE(log.has("capture: a stand-in screen of 960x540 drawn on the CPU (this build has no screen capture)"));

  auto file = dir.path() / "stream.h264";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(annexb.data()), static_cast<std::streamsize>(annexb.size()));
  auto probe =
      run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
          "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
          file.string());
  ASSERT_TRUE(probe);
  EXPECT_EQ(*probe, fmt::format("h264,640,360,{}\n", frames));

  auto raw = dir.path() / "gray.raw";
  ASSERT_TRUE(run("ffmpeg -v error -i " + file.string() + " -f rawvideo -pix_fmt gray " + raw.string()));
  auto gray = base_testing::read_file_bytes(raw);
  ASSERT_EQ(gray.size(), frames * 640 * 360);
  // White under the arrow where it was put; the screen's muted colours elsewhere.
  std::size_t early = 10, late = frames - 1;
  EXPECT_GT(luma_under_arrow(gray, early, first), 200);
  EXPECT_LT(luma_under_arrow(gray, early, second), 160);
  EXPECT_GT(luma_under_arrow(gray, late, second), 200);
  EXPECT_LT(luma_under_arrow(gray, late, first), 160);
  ASSERT_TRUE(moved_at);
}

}  // namespace
}  // namespace hoplark::host
