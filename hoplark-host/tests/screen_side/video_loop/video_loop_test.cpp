// The video loop against a scripted capture and encoder, on instants the test
// chooses: what reaches the queue, when, and what the log says.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/bytes.h"
#include "host_testing/core_fixture.h"
#include "host_testing/picture_fakes.h"
#include "video/avcc.h"
#include "video_loop/video_loop.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using host_testing::CoreLog;
using host_testing::fake_access_unit;
using host_testing::FakeSource;

// The loop is opened at this instant, and header milliseconds count from it, as the first key
// frame's stamp of 0 shows.
const MonoTime t0 = MonoTime(1'000s);

// One item the loop queued, read back.
struct Sent {
  std::string event;  // the event's "t", for kind 2
  Json json;
  wire::VideoHeader header;  // for kind 1
  Bytes data;                // what follows the header
  bool video() const { return event.empty(); }
};

// Scripts the outputs of one encode call, in order.
Result<std::vector<Bytes>> outputs(std::initializer_list<Bytes> list) {
  return std::vector<Bytes>(list);
}
// Scripts one encode call to fail with this text.
Result<std::vector<Bytes>> encode_error(std::string text) {
  return fail(std::move(text));
}

// Each test holds one fake source, whose shared state scripts capture and encoding and records
// what the loop asked of it. It also holds one queue, whose receiver take() drains, and the loop
// under test.
class VideoLoopTest : public ::testing::Test {
 protected:
  // Builds the screen source from the fake and the settings, then the loop at the given instant.
  void open(MonoTime at = t0) {
    auto source = host_testing::fake_screen_source(src, settings);
    ASSERT_TRUE(source) << source.error();
    loop.emplace(std::move(*source), queue, log.sink(), at);
  }
  // One pass of the loop at the given instant, waiting up to 50 ms for a picture by default; a
  // returned text is the reason the stream stops.
  std::optional<std::string> step(MonoTime at, std::chrono::nanoseconds wait = 50ms) { return loop->step(at, wait); }
  // A new picture, then one pass.
  std::optional<std::string> picture_at(MonoTime at) {
    src->give_picture();
    return step(at);
  }

  // Reads every queued item. An event frame (kind 2) is parsed as JSON after its five-byte prefix.
  // A video item (kind 1) has its 16-byte header read big-endian and the rest kept as data, and
  // its key flag must agree with header bit 0x2.
  std::vector<Sent> take() {
    std::vector<Sent> out;
    while (auto item = rx.try_recv()) {
      Sent s;
      if (auto* f = std::get_if<OutItem::Frame>(&item->value)) {
        EXPECT_EQ(f->bytes.at(0), 2);
        auto json = parse_json(std::string(f->bytes.begin() + 5, f->bytes.end()));
        EXPECT_TRUE(json);
        s.json = *json;
        s.event = s.json["t"].get<std::string>();
      } else if (auto* v = std::get_if<OutItem::Video>(&item->value)) {
        const auto& b = v->bytes;
        EXPECT_EQ(b.at(0), 1);
        const std::uint8_t* h = b.data() + 5;
        s.header = {load_be32(h),      load_be32(h + 4),  load_be16(h + 8),
                    load_be16(h + 10), load_be16(h + 12), load_be16(h + 14)};
        s.data.assign(b.begin() + 5 + 16, b.end());
        EXPECT_EQ(v->key, (s.header.flags & 0x2) != 0);
      }
      out.push_back(std::move(s));
    }
    return out;
  }
  // Shortens take() to one word per item: the event's name, or key or delta by the header's 0x2
  // bit.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& s : take()) out.push_back(s.video() ? (s.header.flags & 2 ? "key" : "delta") : s.event);
    return out;
  }
  int count(std::string_view part) const { return log.count_containing(part); }

  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>();
  CoreLog log;
  std::pair<OutQueue, OutReceiver> q = OutQueue::make();
  OutQueue& queue = q.first;
  OutReceiver& rx = q.second;
  // Width 1280, 30 pictures a second and 4000000 bit/s, the values the opened line and the stream
  // event repeat.
  VideoSettings settings{1280, 30, 4'000'000};
  std::optional<VideoLoop> loop;
};

// The first pass sends a stream event, then a codec event holding the avcC record of the encoder's
// SPS and PPS, then key frame 1 at 0 ms.
TEST_F(VideoLoopTest, TheFirstPassSendsStreamCodecAndAKeyFrame) {
  open();
  // The loop streams what the source was opened at and opens nothing again.
  EXPECT_EQ(src->output_sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1280, 720}}));
  EXPECT_EQ(src->opened_at, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1280, 720}}));
  EXPECT_TRUE(log.has("encoder=fake encoder hardware=false size=1280x720 fps=30 bitrate=4000000 (opened)"));
  EXPECT_EQ(picture_at(t0), std::nullopt);
  auto sent = take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].json, parse_json(R"({"t":"stream","w":1280,"h":720,"codec":"h264","fps":30,"bitrate":4000000,)"
                                     R"("display":0})")
                              .value());
  EXPECT_EQ(sent[1].event, "codec");
  auto record = video::avcc_record(host_testing::fake_sps(), host_testing::fake_pps());
  EXPECT_EQ(sent[1].json["avcC"], base64_encode(*record));
  EXPECT_EQ(sent[1].json["w"], 1280);
  EXPECT_EQ(sent[1].json["h"], 720);
  ASSERT_TRUE(sent[2].video());
  EXPECT_EQ(sent[2].header, (wire::VideoHeader{1, 0, 1280, 720, 0, 0x0006}));
  // The picture without its parameter sets, each unit behind its length.
  auto unit = fake_access_unit(true);
  // Skips 4 + 9 + 4 + 4 + 4 bytes: the SPS and PPS with their prefixes, and the slice's prefix.
  // What goes out is that slice behind a four-byte big-endian length, whose last byte alone holds
  // the short slice's size.
  Bytes slice(unit.begin() + 4 + 9 + 4 + 4 + 4, unit.end());
  Bytes expected = {0, 0, 0, static_cast<std::uint8_t>(slice.size())};
  expected.insert(expected.end(), slice.begin(), slice.end());
  EXPECT_EQ(sent[2].data, expected);
  ASSERT_EQ(src->encoded.size(), 1u);
  EXPECT_TRUE(src->encoded[0].force_key);
  // The same parameter sets again bring no second "codec" event.
  loop->ask_key_frame();
  picture_at(t0 + 100ms);
  EXPECT_EQ(kinds(), std::vector<std::string>{"key"});
}

// At 30 pictures a second the interval is 33 333 333 ns. A waiting picture goes out at 33 333 333
// + 2 500 000 = 35 833 333 ns after the last frame, and a new one goes out at once from 33 333 333
// − 2 500 000 = 30 833 333 ns.
TEST_F(VideoLoopTest, PacesNewPicturesWithinTwoAndAHalfMilliseconds) {
  open();
  picture_at(t0);
  take();
  // 20 ms after the last frame a new picture waits...
  picture_at(t0 + 20ms);
  EXPECT_EQ(src->encoded.size(), 1u);
  // ...and, with nothing newer, goes out at the interval plus 2.5 ms.
  step(t0 + 35'833'332ns);
  // One nanosecond before the due instant, the loop waits exactly the 1 ns left.
  EXPECT_EQ(src->waits.back(), 1ns);
  EXPECT_EQ(src->encoded.size(), 1u);
  step(t0 + 35'833'333ns);
  ASSERT_EQ(src->encoded.size(), 2u);
  // give_picture numbers pictures from 1, so the one given at 20 ms is picture 2; picture 3 is
  // later overtaken by picture 4.
  EXPECT_EQ(src->encoded[1].picture, 2);
  // A new picture goes out at once from the interval less 2.5 ms.
  auto last = t0 + 35'833'333ns;
  picture_at(last + 30'833'332ns);
  EXPECT_EQ(src->encoded.size(), 2u);
  picture_at(last + 30'833'333ns);  // replaces the waiting one, which is never sent
  ASSERT_EQ(src->encoded.size(), 3u);
  EXPECT_EQ(src->encoded[2].picture, 4);
  auto sent = take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header.seq, 2u);
  // The header keeps whole milliseconds: 35.833 ms gives 35.
  EXPECT_EQ(sent[0].header.ms, 35u);
  EXPECT_EQ(sent[0].header.flags, 0x0004);
  EXPECT_EQ(sent[1].header.seq, 3u);
}

// A capture that has a new picture on every 60 Hz tick, in hand 5 ms after
// the tick (its wait and conversion), on a clock that moves only as it works.
TEST_F(VideoLoopTest, KeepsThirtyPicturesASecondWhenThePictureTakesFiveMilliseconds) {
  // A 60 Hz capture offers 60 pictures a second and the loop at 30 a second takes every other one,
  // so exactly 30 stamps fall between 1000 and 2000 ms.
  ManualClock clock;
  const MonoTime start = clock.mono_now();
  constexpr std::chrono::nanoseconds kTick{16'666'667};
  open(start);
  // Each source wait either runs out without a picture, or advances the clock to the next tick
  // plus 5 ms and hands a picture over.
  src->before_next = [&](std::chrono::nanoseconds wait) {
    auto now = clock.mono_now();
    auto next_tick = start + ((now - start) / kTick + 1) * kTick;
    if (next_tick - now > wait) {
      clock.advance(wait);
      return;
    }
    clock.advance(next_tick - now + 5ms);
    src->give_picture();
  };
  std::vector<std::uint32_t> stamps;
  for (int i = 0; i < 2'000 && clock.mono_now() < start + 2'100ms; ++i) {
    // Activity is noted at each pass, keeping the loop at its full rate.
    loop->note_activity(clock.mono_now());
    ASSERT_EQ(loop->step(clock, 50ms), std::nullopt);
    for (const auto& s : take()) {
      if (s.video()) stamps.push_back(s.header.ms);
    }
  }
  auto in_second =
      std::count_if(stamps.begin(), stamps.end(), [](std::uint32_t ms) { return ms >= 1'000 && ms < 2'000; });
  EXPECT_EQ(in_second, 30);
  // Each picture is stamped when it was in hand: 5 ms after a tick.
  for (auto ms : stamps) {
    // The tick is not a whole number of milliseconds and stamps are truncated, so the offset lands
    // between 4 and 5 ms.
    auto after_tick = std::chrono::milliseconds(ms) % kTick;
    EXPECT_TRUE(after_tick >= 4ms && after_tick <= 5ms) << ms;
  }
}

// With no new picture, the last one is encoded again every 300 ms as a delta, eight times, and
// then not again within 3 s.
TEST_F(VideoLoopTest, AStillScreenIsResentOnTheGridEightTimes) {
  open();
  picture_at(t0);
  take();
  std::vector<std::int64_t> resent_at;
  std::vector<std::string> sent;
  for (auto at = t0 + 5ms; at <= t0 + 3s; at += 5ms) {
    auto before = src->encoded.size();
    step(at);
    if (src->encoded.size() > before) resent_at.push_back((at - t0) / 1ms);
    for (auto& k : kinds()) sent.push_back(k);
  }
  EXPECT_EQ(resent_at, (std::vector<std::int64_t>{300, 600, 900, 1200, 1500, 1800, 2100, 2400}));
  for (std::size_t i = 1; i < src->encoded.size(); ++i) {
    EXPECT_EQ(src->encoded[i].picture, 1);
    EXPECT_FALSE(src->encoded[i].force_key);
  }
  EXPECT_EQ(sent, std::vector<std::string>(8, "delta"));
  // While a key frame is wanted and none comes, at every grid point.
  src->keys_refused = true;
  loop->ask_key_frame();
  resent_at.clear();
  for (auto at = t0 + 3'005ms; at <= t0 + 4'800ms; at += 5ms) {
    auto before = src->encoded.size();
    step(at);
    if (src->encoded.size() > before) resent_at.push_back((at - t0) / 1ms);
    take();
  }
  // The expected points run every 150 ms from 3150 to 4800 ms after t0; 3150 is the first point on
  // that grid after the 3005 ms pass.
  std::vector<std::int64_t> grid;
  for (int ms = 3'150; ms <= 4'800; ms += 150) grid.push_back(ms);
  EXPECT_EQ(resent_at, grid);
  EXPECT_TRUE(src->encoded.back().force_key);
}

// A hold stops both new pictures and re-sends. When it ends, the newest waiting picture, number 5
// from 200 ms, is the one encoded.
TEST_F(VideoLoopTest, HoldKeepsOnlyTheNewestPictureUntilItEnds) {
  open();
  loop->set_hold(true);  // refused: the first key frame is still wanted
  picture_at(t0);
  EXPECT_EQ(src->encoded.size(), 1u);
  take();
  loop->set_hold(true);
  for (auto at = t0 + 50ms; at <= t0 + 200ms; at += 50ms) picture_at(at);
  for (auto at = t0 + 250ms; at <= t0 + 3s; at += 50ms) step(at);
  EXPECT_EQ(src->encoded.size(), 1u);  // neither new pictures nor re-sends
  EXPECT_TRUE(take().empty());
  loop->set_hold(false);
  step(t0 + 3'010ms);
  ASSERT_EQ(src->encoded.size(), 2u);
  EXPECT_EQ(src->encoded[1].picture, 5);
  // A key-frame request ends a hold at once.
  loop->set_hold(true);
  loop->ask_key_frame();
  picture_at(t0 + 3'100ms);
  ASSERT_EQ(src->encoded.size(), 3u);
  EXPECT_TRUE(src->encoded[2].force_key);
}

// Three frames fill the queue's video room, so the fourth, at 120 ms, is refused. From then on,
// deltas are dropped and a key frame is asked for.
TEST_F(VideoLoopTest, AFrameTheQueueRefusedDropsDeltasUntilAKeyFrame) {
  open();
  for (int i = 0; i < 3; ++i) picture_at(t0 + i * 40ms);  // three wait: the queue is full
  picture_at(t0 + 120ms);                                 // refused
  EXPECT_EQ(kinds(), (std::vector<std::string>{"stream", "codec", "key", "delta", "delta"}));
  // The next encode is scripted to give a delta despite the request.
  src->encodes.push_back(outputs({fake_access_unit(false)}));
  picture_at(t0 + 160ms);
  EXPECT_TRUE(src->encoded.back().force_key);  // asked for a key frame...
  EXPECT_TRUE(take().empty());                 // ...but got a delta frame, dropped
  picture_at(t0 + 200ms);                      // not asked again: another delta, dropped
  EXPECT_FALSE(src->encoded.back().force_key);
  EXPECT_TRUE(take().empty());
  step(t0 + 300ms);  // the last picture went out only 100 ms ago
  EXPECT_FALSE(src->encoded.back().force_key);
  // 450 ms is the re-send point. The re-send goes out as a key frame of picture 6, the one given
  // at 200 ms, and ends the dropping.
  step(t0 + 450ms);  // the refresh re-sends it as a key frame
  EXPECT_TRUE(src->encoded.back().force_key);
  EXPECT_EQ(src->encoded.back().picture, 6);
  auto sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.flags, 0x0006);
  EXPECT_EQ(sent[0].header.seq, 5u);  // the refused frame took number 4
  picture_at(t0 + 490ms);
  EXPECT_EQ(kinds(), std::vector<std::string>{"delta"});
}

// After a lost capture, restarts run every 500 ms and keep being denied. Without a desktop slot
// the loop gives up after 2000 ms and 4 attempts with the locked text; with a slot it gives up
// after 10000 ms and 20 attempts with the engine text.
TEST_F(VideoLoopTest, RefusedCaptureEndsAfterTwoSecondsOrTenWithADesktopSlot) {
  struct Case {
    bool slot;
    std::string_view text;
    int attempts;
    std::string_view line;
  };
  for (auto c : {Case{false, kLockedText, 4,
                      "capture denied for 2000 ms: the PC is locked, or shows the sign-in screen or an administrator "
                      "prompt"},
                 Case{true, kEngineText, 20, "capture would not restart for 10000 ms: the engine stops"}}) {
    src = std::make_shared<FakeSource>();
    open();
    if (c.slot) loop->attach_shown_desktop(std::make_shared<ShownDesktopSlot>());
    picture_at(t0);
    src->pictures.emplace_back(CaptureError::lost());
    EXPECT_EQ(step(t0 + 40ms), std::nullopt);
    // The capture was lost at 40 ms, so the first restart is due 500 ms later.
    EXPECT_EQ(loop->retry_at(), t0 + 540ms);
    for (int i = 0; i < 100; ++i) src->restarts.push_back(std::unexpected(CaptureError::denied()));
    std::optional<std::string> text;
    auto at = t0 + 50ms;
    for (; at < t0 + 20s && !text; at += 10ms) text = step(at);
    EXPECT_EQ(text, std::string(c.text)) << c.slot;
    EXPECT_EQ(src->restart_calls, c.attempts) << c.slot;
    EXPECT_TRUE(log.has("capture lost: restarting every 500 ms"));
    EXPECT_TRUE(log.has(c.line)) << log.all();
    // The stopped loop returns the same text on any later pass and tries no more restarts.
    EXPECT_EQ(step(at + 1s), std::string(c.text));  // final
    EXPECT_EQ(src->restart_calls, c.attempts);
  }
}

// In each run the picture fails at the start, and three scripted restart failures follow at 500,
// 1000 and 1500 ms; the restart at 2000 ms works. Each failing line is logged once per run even
// though the failure repeats.
TEST_F(VideoLoopTest, ARestartFailureIsSaidOncePerFailureRun) {
  open();
  picture_at(t0);
  for (int run = 1; run <= 2; ++run) {
    auto start = t0 + run * 10s;
    src->pictures.emplace_back(CaptureError::failed("no duplication"));
    step(start);
    for (int i = 0; i < 3; ++i) src->restarts.push_back(std::unexpected(CaptureError::failed("no output")));
    for (auto at = start; at <= start + 2s; at += 100ms) step(at);
    EXPECT_EQ(count("capture restart failed: no output"), run);
    EXPECT_EQ(count("capture failed: no duplication: restarting every 500 ms"), run);
    EXPECT_TRUE(log.has("capture back after 2000 ms")) << log.all();
    EXPECT_FALSE(loop->retry_at());
  }
  // Back with the same size, monitor and desktop: no event and no reopen.
  EXPECT_EQ(count("reopened"), 0);
  EXPECT_FALSE(loop->take_geometry());
}

// Cases are the same monitor, another dpi, another position and another size. A changed dpi,
// position or size yields new geometry, taken once, and only a new size reopens the encoder and
// sends a new stream event.
TEST_F(VideoLoopTest, CaptureBackAtAnotherSizeRestartsTheStream) {
  struct Case {
    MonitorRect monitor;
    bool resized;
    bool geometry;
  };
  for (auto c : {Case{{0, 0, 1920, 1080, 96}, false, false}, Case{{0, 0, 1920, 1080, 144}, false, true},
                 Case{{-1920, 0, 1920, 1080, 96}, false, true}, Case{{0, 0, 1280, 1024, 96}, true, true}}) {
    src = std::make_shared<FakeSource>();
    open();
    picture_at(t0);
    take();
    src->pictures.emplace_back(CaptureError::lost());
    step(t0 + 100ms);
    src->monitor = c.monitor;
    step(t0 + 600ms);
    EXPECT_FALSE(loop->retry_at());
    auto geometry = loop->take_geometry();
    EXPECT_EQ(geometry.has_value(), c.geometry) << c.monitor.dpi;
    EXPECT_FALSE(loop->take_geometry());  // once
    if (!c.resized) {
      EXPECT_TRUE(take().empty());
      EXPECT_EQ(count("reopened"), 0);
      picture_at(t0 + 700ms);
      EXPECT_EQ(kinds(), std::vector<std::string>{"delta"});  // the stream goes on
      continue;
    }
    // 1280x1024 is within the asked width of 1280, so the output keeps the monitor's size.
    EXPECT_EQ(*geometry, (ScreenGeometry{0, 0, 1280, 1024, 96, 1280, 1024}));
    EXPECT_EQ(loop->geometry(), *geometry);
    auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json["h"], 1024);
    EXPECT_TRUE(
        log.has("encoder=fake encoder hardware=false size=1280x1024 fps=30 bitrate=4000000 "
                "(reopened: new size 1280x1024)"));
    EXPECT_EQ(src->output_sizes.back(), std::make_pair(1280u, 1024u));
    picture_at(t0 + 700ms);
    sent = take();
    ASSERT_EQ(sent.size(), 2u);  // the parameter sets are announced again
    EXPECT_EQ(sent[0].event, "codec");
    // After the reopen, the next key frame is seq 2 at 700 ms.
    EXPECT_EQ(sent[1].header, (wire::VideoHeader{2, 700, 1280, 1024, 0, 0x0006}));
  }
}

TEST_F(VideoLoopTest, CaptureBackIsSizedByTheRuleTheSourceWasOpenedBy) {
  // A rule of its own, unlike the factory's: the loop has no size arithmetic
  // besides the one it was handed.
  std::vector<MonitorRect> asked;
  auto quarter = [&asked](const MonitorRect& m) {
    asked.push_back(m);
    // Quarters each side, so 1920x1080 streams at 480x270 and 2560x1440 at 640x360.
    return StreamFormat{m.width / 4, m.height / 4, 30, 4'000'000};
  };
  loop.emplace(ScreenSource{std::make_unique<host_testing::FakeCapture>(src),
                            std::make_unique<host_testing::FakeEncoder>(src), quarter(src->monitor), quarter},
               queue, log.sink(), t0);
  // The call made while building the source is cleared, so asked records only what the loop asks
  // once the capture comes back.
  asked.clear();
  EXPECT_EQ(loop->geometry(), (ScreenGeometry{0, 0, 1920, 1080, 96, 480, 270}));
  take();
  src->pictures.emplace_back(CaptureError::lost());
  step(t0 + 100ms);
  src->monitor = {0, 0, 2560, 1440, 96};
  step(t0 + 600ms);
  // When the capture comes back, the loop sizes the new monitor with the same rule, once.
  EXPECT_EQ(asked, std::vector<MonitorRect>{src->monitor});
  EXPECT_EQ(loop->take_geometry(), (ScreenGeometry{0, 0, 2560, 1440, 96, 640, 360}));
  EXPECT_EQ(src->output_sizes.back(), std::make_pair(640u, 360u));
  EXPECT_EQ(src->opened_at, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{640, 360}}));
  auto sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["w"], 640);
  EXPECT_EQ(sent[0].json["h"], 360);
}

// The slot stays empty until a picture is shown from a desktop. A capture that comes back on
// another desktop empties it and reopens the encoder, and the next picture, now a key frame, fills
// it with the new name.
TEST_F(VideoLoopTest, ADesktopMoveEmptiesTheSlotUntilTheNewDesktopIsShown) {
  src->desktop = "Default";
  open();
  auto slot = std::make_shared<ShownDesktopSlot>();
  loop->attach_shown_desktop(slot);
  EXPECT_EQ(slot->get(), std::nullopt);
  picture_at(t0);
  EXPECT_EQ(slot->get(), "Default");
  src->pictures.emplace_back(CaptureError::denied());
  step(t0 + 100ms);
  EXPECT_TRUE(log.has("capture denied: restarting every 500 ms"));
  src->desktop = "Winlogon";
  step(t0 + 600ms);
  EXPECT_EQ(slot->get(), std::nullopt);
  EXPECT_EQ(count("(reopened: the capture is on another desktop)"), 1);
  take();
  picture_at(t0 + 700ms);
  EXPECT_EQ(kinds(), std::vector<std::string>{"key"});
  EXPECT_EQ(slot->get(), "Winlogon");
}

// Six encode failures come a second apart. Each of the first five reopens the encoder and is
// followed by a key frame; the sixth comes with five reopens already within 60 s and stops the
// stream.
TEST_F(VideoLoopTest, FiveReopensWithinAMinuteThenTheStreamStops) {
  open();
  picture_at(t0);
  auto at = t0;
  for (int i = 1; i <= 6; ++i) {
    src->encodes.push_back(encode_error("the device went away"));
    at += 1s;
    take();
    auto text = picture_at(at);
    // The failing call had not been asked for a key frame.
    EXPECT_EQ(src->encoded.back().force_key, false) << i;
    if (i < 6) {
      EXPECT_EQ(text, std::nullopt) << i;
      at += 100ms;
      picture_at(at);  // works again, as a key frame
      EXPECT_TRUE(src->encoded.back().force_key);
    } else {
      EXPECT_EQ(text, std::string(kEngineText));
    }
  }
  EXPECT_EQ(count("encoding failed: the device went away"), 6);
  EXPECT_EQ(count("encoding works again"), 5);
  EXPECT_EQ(count("(reopened: encoding failed)"), 5);
  EXPECT_TRUE(log.has("the encoder failed again after 5 reopens within 60 s: the engine stops"));
}

// Failures come 12 s plus 100 ms apart, so by the sixth the first reopen has left the 60 s window;
// all six reopen and none stops the stream.
TEST_F(VideoLoopTest, ReopensOlderThanAMinuteNoLongerCount) {
  open();
  auto at = t0;
  for (int i = 1; i <= 6; ++i) {
    src->encodes.push_back(encode_error("boom"));
    at += 12s;                // the first reopen is 60 s old at the sixth failure
    loop->note_activity(at);  // full rate, so the next picture goes out at once
    EXPECT_EQ(picture_at(at), std::nullopt) << i;
    at += 100ms;
    picture_at(at);
    take();
  }
  EXPECT_EQ(count("(reopened: encoding failed)"), 6);
}

// An encoder that fails on every picture gives one reopen and one failure line, then the stream
// stops 10 s after the first failure.
TEST_F(VideoLoopTest, FailuresWithoutRecoveryStopAfterTenSeconds) {
  open();
  for (int i = 0; i < 200; ++i) src->encodes.push_back(encode_error("boom"));
  std::optional<std::string> text;
  auto at = t0;
  for (; !text; at += 100ms) text = picture_at(at);
  EXPECT_EQ(text, std::string(kEngineText));
  EXPECT_EQ(at - 100ms - t0, 10s);
  EXPECT_EQ(count("(reopened: encoding failed)"), 1);
  EXPECT_EQ(count("encoding failed: boom"), 1);
  EXPECT_TRUE(log.has("encoding has failed for 10 s: the engine stops"));
}

// The encode fails and the reopen is scripted to fail too, which stops the stream on that first
// pass.
TEST_F(VideoLoopTest, AReopenThatFailsStopsTheStream) {
  open();
  src->opens.push_back(fail("no device"));
  src->encodes.push_back(encode_error("boom"));
  EXPECT_EQ(picture_at(t0), std::string(kEngineText));
  EXPECT_TRUE(log.has("the encoder would not open again (reopened: encoding failed): no device"));
}

// The encoder refuses every key frame, and each encoder gets 3 pictures before a reopen. The first
// encoder and five reopened ones make 6 × 3 = 18 pictures before the stream stops.
TEST_F(VideoLoopTest, NoKeyFrameThroughFiveReopensStopsTheStream) {
  src->keys_refused = true;
  open();
  std::optional<std::string> text;
  int pictures = 0;
  for (auto at = t0; !text && at < t0 + 10s; at += 40ms) {
    text = picture_at(at);
    ++pictures;
    take();
  }
  EXPECT_EQ(text, std::string(kEngineText));
  EXPECT_EQ(pictures, 18);
  EXPECT_EQ(count("(reopened: no keyframe 3 frames after one was asked for)"), 5);
  EXPECT_EQ(count("the encoder made no keyframe through 5 reopens: the engine stops"), 1);
}

// With no sequence header, and outputs lacking a slice or lacking parameter sets, each kind of
// unusable output is logged once per encoder, and only the stream event goes out.
TEST_F(VideoLoopTest, OutputsWithoutUnitsOrParameterSetsAreSaidOncePerEncoder) {
  src->header.reset();  // the encoder cannot tell its parameter sets either
  open();
  Bytes params_only = fake_access_unit(true);
  params_only.resize(4 + 9 + 4 + 4);  // SPS and PPS, no slice
  auto bare_key = fake_access_unit(true, false);
  src->encodes.push_back(outputs({params_only, bare_key, bare_key}));
  picture_at(t0);
  EXPECT_EQ(kinds(), std::vector<std::string>{"stream"});
  EXPECT_EQ(count("an encoder output held no Annex B NAL units: dropped (said once per encoder)"), 1);
  EXPECT_EQ(count("a keyframe came with no SPS or PPS and none was announced: dropped, a keyframe asked again "
                  "(said once per encoder)"),
            1);
  // The third output without a key frame made the loop reopen: both may be said again.
  EXPECT_EQ(count("(reopened: no keyframe 3 frames after one was asked for)"), 1);
  // The reopen brought a new encoder, so the same output is logged a second time.
  src->encodes.push_back(outputs({params_only}));
  picture_at(t0 + 50ms);
  EXPECT_EQ(count("an encoder output held no Annex B NAL units"), 2);
  // Once announced, a key frame without its sets goes out without a "codec" event.
  loop->ask_key_frame();
  picture_at(t0 + 100ms);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"codec", "key"}));
  loop->ask_key_frame();
  src->encodes.push_back(outputs({bare_key}));
  picture_at(t0 + 200ms);
  EXPECT_EQ(kinds(), std::vector<std::string>{"key"});
}

// A key frame without its parameter sets still goes out, with its codec event, when the encoder's
// sequence header supplies them.
TEST_F(VideoLoopTest, MissingSetsComeFromTheSequenceHeader) {
  open();
  src->encodes.push_back(outputs({fake_access_unit(true, false)}));
  picture_at(t0);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"stream", "codec", "key"}));
}

// The header's milliseconds are 32 bits wide, so 2^32 ms plus 5 ms is stamped 5.
TEST_F(VideoLoopTest, TheHeadersMillisecondsWrap) {
  open();
  picture_at(t0 + std::chrono::milliseconds(std::int64_t{1} << 32) + 5ms);
  auto sent = take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].header.ms, 5u);
}

// Two outputs from one encode call get consecutive numbers, 1 and 2, and the same 7 ms stamp.
TEST_F(VideoLoopTest, AllOutputsOfOneCallShareTheirInstant) {
  open();
  src->encodes.push_back(outputs({fake_access_unit(true), fake_access_unit(false)}));
  picture_at(t0 + 7ms);
  auto sent = take();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].header.seq, 1u);
  EXPECT_EQ(sent[3].header.seq, 2u);
  EXPECT_EQ(sent[3].header.ms, 7u);
}

}  // namespace
}  // namespace hoplark::host
