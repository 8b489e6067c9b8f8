// The screen engine's threads and mailboxes with a scripted capture, encoder
// and input sink on a test clock: what reaches the queue and the sink, the
// let-go before a stop text, and how either thread's end ends the engine.
#include <gtest/gtest.h>

#include "base_testing/condition.h"
#include "engine/screen_engine.h"
#include "host_testing/core_fixture.h"
#include "host_testing/out_items.h"
#include "host_testing/picture_fakes.h"
#include "host_testing/scripted_sink.h"
#include "video_loop/video_loop.h"
#include "wire/events.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using host_testing::SinkScript;
using host_testing::TakenItem;

// Picture width 960, 30 pictures a second and 2,000,000 bit/s, in the field order
// PictureFactory::make takes.
constexpr VideoSettings kSettings{960, 30, 2'000'000};

// One encoder open as its StreamFormat asked it, compared field by field with std::tie.
struct OpenedEncoder {
  std::uint32_t width, height, fps, bitrate;
};

// An engine whose capture is refused from the first picture on, so the video
// thread waits on the test clock between restarts instead of spinning.
struct EngineRig {
  EngineRig() {
    // The first picture is denied and every restart after it too; 100 restarts cover the 2 s that
    // refuse_until_stop_text needs at one restart every 500 ms.
    source->pictures.emplace_back(CaptureError::denied());
    for (int i = 0; i < 100; ++i) source->restarts.push_back(std::unexpected(CaptureError::denied()));
  }

  CaptureOpener capture_opener() {
    return [this](const LogSink&) -> Result<std::unique_ptr<DesktopCapture>> {
      // Runs on the engine's video thread before anything else in the open, so a Gate here can
      // hold the capture open and keep the first geometry back.
      if (before_capture) before_capture();
      ++capture_opens;
      // A capture error fails the open with its text, which the engine logs after "the screen
      // capture or encoder would not start:".
      if (capture_error) return fail(*capture_error);
      return std::make_unique<host_testing::FakeCapture>(source);
    };
  }
  EncoderOpener encoder_opener() {
    return [this](CaptureDevice, const StreamFormat& format, EncoderChoice,
                  const LogSink&) -> Result<std::unique_ptr<VideoEncoder>> {
      // The opener runs on the engine's thread while the test reads opened, so both take mu.
      std::lock_guard lock(mu);
      opened.push_back({format.width, format.height, format.fps, format.bitrate});
      // Opened at once, as the real openers do.
      auto encoder = std::make_unique<host_testing::FakeEncoder>(source);
      // The FakeEncoder's open fails when the source has a queued open failure; that is how the
      // encoder-error case is made.
      if (auto r = encoder->open(format); !r) return std::unexpected(r.error());
      return encoder;
    };
  }
  InputSinkOpener sink_opener() {
    // A sink error swaps the scripted sink for an opener that fails with that text.
    if (sink_error) return [e = *sink_error](LogSink) -> Result<std::unique_ptr<InputSink>> { return fail(e); };
    return host_testing::scripted_sink_opener(script);
  }
  void start(VideoSettings settings = kSettings) {
    // The engine waits on the shared ManualClock, so the test decides when its time passes.
    engine = new_screen_engine(log.sink(), capture_opener(), encoder_opener(), sink_opener(), clock);
    auto [queue, receiver] = OutQueue::make();
    rx.emplace(std::move(receiver));
    ASSERT_TRUE(engine->start(settings, queue));
  }
  // Waits until the input loop exists (its hello went out) and the video
  // thread waits for a restart.
  void wait_running() {
    ASSERT_TRUE(host_testing::take_until(
        *rx, [](const TakenItem& i) { return i.is_event("hello"); }, &seen));
    // This log line shows the video thread reached its restart wait.
    ASSERT_TRUE(log.wait_for("capture denied: restarting every 500 ms")) << log.all();
  }
  bool wait_let_go() {
    auto status = engine->status();
    // True once the count of running threads reaches zero within 10 s.
    return status.wait_for_blocking_until([](std::size_t n) { return n == 0; }, std::chrono::steady_clock::now() + 10s)
        .has_value();
  }
  void send_line(std::string_view line) { engine->handle(*wire::PhoneMsg::parse_line(line)); }
  // Moves the clock on until the capture was refused for over 2 s and the
  // video loop has its stop text.
  bool refuse_until_stop_text() {
    // Each poll moves the clock 100 ms, so the video thread's restarts keep failing until the 2000
    // ms denial is logged.
    return hoplark::base_testing::wait_for_condition(
        [&] {
          clock->advance(100ms);
          return log.count_containing("capture denied for 2000 ms") > 0;
        },
        10s);
  }

  host_testing::CoreLog log;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<host_testing::FakeSource> source = std::make_shared<host_testing::FakeSource>();
  std::shared_ptr<SinkScript> script = std::make_shared<SinkScript>();
  std::optional<std::string> capture_error;
  std::optional<std::string> sink_error;
  // Atomic because the capture opener increments it on the engine's thread.
  std::atomic<int> capture_opens = 0;
  std::function<void()> before_capture;
  std::mutex mu;
  std::vector<OpenedEncoder> opened;
  std::unique_ptr<ScreenEngine> engine;
  std::optional<OutReceiver> rx;
  std::vector<TakenItem> seen;
};

TEST(ScreenEngineTest, StartsOnceAndOnlyBeforeAStop) {
  EngineRig rig;
  // Built without a test clock and never started; stop comes first.
  auto engine = new_screen_engine(rig.log.sink(), rig.capture_opener(), rig.encoder_opener(), rig.sink_opener());
  EXPECT_EQ(engine->status().borrow(), 0u);
  engine->stop();
  auto [queue, rx] = OutQueue::make();
  auto again = engine->start(kSettings, queue);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "this engine was started before");
  EXPECT_EQ(engine->status().borrow(), 0u);
  // Nothing was started, so the queue stays open and empty.
  EXPECT_FALSE(rx.try_recv());

  EngineRig second;
  second.start();
  second.wait_running();
  auto [queue2, rx2] = OutQueue::make();
  auto twice = second.engine->start(kSettings, queue2);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "this engine was started before");
  // Both the video and the input thread still run; the refused second start changed nothing.
  EXPECT_EQ(second.engine->status().borrow(), 2u);
  second.engine->stop();
  EXPECT_TRUE(second.wait_let_go());
}

TEST(ScreenEngineTest, StopClosesTheQueueAndBothThreadsLetGo) {
  EngineRig rig;
  rig.start();
  rig.wait_running();
  rig.engine->stop();
  // The stop closed the queue, so take_until reaches its end and finds only the events sent before
  // it.
  auto other = host_testing::take_until(
      *rig.rx, [](const TakenItem& i) { return i.kind == TakenItem::Kind::Fatal || i.kind == TakenItem::Kind::Video; });
  EXPECT_FALSE(other) << "the queue held more than events before its end";
  EXPECT_TRUE(rig.wait_let_go());
  // The input thread's let-go runs on a stop even with nothing held, and a stop the caller asked
  // for does not log that the engine stops.
  EXPECT_TRUE(rig.log.has("released 0 buttons"));
  EXPECT_EQ(rig.log.count_containing("the engine stops"), 0) << rig.log.all();
  // Calls after the stop post nothing.
  rig.send_line(R"({"t":"click"})");
  rig.engine->key_frame();
  rig.engine->hold(true);
  // Nothing sent after the stop reaches the sink.
  EXPECT_TRUE(rig.script->batches.empty());
}

TEST(ScreenEngineTest, RoutesPhoneMessagesToTheirThreads) {
  EngineRig rig;
  rig.start();
  rig.wait_running();
  // Ping and cfg never reach the sink, hello and keydown are unknown and each answer with an err
  // event in order, and the right click is the one sink batch.
  rig.send_line(R"({"t":"ping","at":1})");
  rig.send_line(R"({"t":"cfg","bitrate":100})");
  rig.send_line(R"({"t":"hello"})");
  rig.send_line(R"({"t":"keydown"})");
  rig.send_line(R"({"t":"click","b":"right"})");
  ASSERT_TRUE(rig.script->wait_until([](const SinkScript& s) { return s.batches.size() == 1; }));
  auto err1 = host_testing::take_until(
      *rig.rx, [](const TakenItem& i) { return i.is_event("err"); }, &rig.seen);
  ASSERT_TRUE(err1);
  EXPECT_EQ(err1->event["reason"], "unknown message hello");
  auto err2 = host_testing::take_until(
      *rig.rx, [](const TakenItem& i) { return i.is_event("err"); }, &rig.seen);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->event["reason"], "unknown message keydown");
  EXPECT_EQ(rig.script->all_steps(),
            (std::vector<input::InputStep>{input::MouseButton{1, true}, input::MouseButton{1, false}}));
  EXPECT_EQ(rig.log.count_containing("a cfg line is not taken: the hello's settings stand"), 1);
  rig.engine->stop();
  EXPECT_TRUE(rig.wait_let_go());
}

TEST(ScreenEngineTest, PointerReportsComeAtMostEvery33Milliseconds) {
  EngineRig rig;
  rig.start();
  rig.wait_running();
  // The first report came with the loop; three moves at the same instant
  // plan one follow-up and send nothing yet.
  ASSERT_TRUE(host_testing::take_until(
      *rig.rx, [](const TakenItem& i) { return i.is_event("ptr"); }, &rig.seen));
  // Three moves at the same clock instant, each played as its own batch.
  for (int i = 0; i < 3; ++i) rig.send_line(R"({"t":"move","dx":4,"dy":2})");
  ASSERT_TRUE(rig.script->wait_until([](const SinkScript& s) { return s.batches.size() == 3; }));
  // Both threads wait on the clock again: the moves were handled whole.
  ASSERT_TRUE(hoplark::base_testing::wait_for_condition([&] { return rig.clock->waiting() == 2; }, 10s));
  EXPECT_FALSE(rig.rx->try_recv()) << "a pointer report came before 33 ms passed";
  // At 32 ms the 33 ms spacing has not passed, so the fourth move sends nothing either.
  rig.clock->advance(32ms);
  rig.send_line(R"({"t":"move","dx":4,"dy":2})");
  ASSERT_TRUE(rig.script->wait_until([](const SinkScript& s) { return s.batches.size() == 4; }));
  ASSERT_TRUE(hoplark::base_testing::wait_for_condition([&] { return rig.clock->waiting() == 2; }, 10s));
  EXPECT_FALSE(rig.rx->try_recv());
  // At 33 ms the planned follow-up report goes out with no further move.
  rig.clock->advance(1ms);
  auto ptr = host_testing::take_item(*rig.rx);
  EXPECT_TRUE(ptr.is_event("ptr")) << ptr.event.dump();
  rig.engine->stop();
  EXPECT_TRUE(rig.wait_let_go());
}

TEST(ScreenEngineTest, InputBeforeTheFirstGeometryIsHandledInOrderOnceTheLoopExists) {
  EngineRig rig;
  // The closed gate holds the capture opener, so the lines posted meanwhile wait until the input
  // loop exists.
  host_testing::Gate capture_may_open;
  capture_may_open.close();
  rig.before_capture = [&] { capture_may_open.pass(); };
  rig.start();
  rig.send_line(R"({"t":"down","b":"left"})");
  rig.send_line(R"({"t":"key","key":"a"})");
  rig.send_line(R"({"t":"up","b":"left"})");
  capture_may_open.open();
  ASSERT_TRUE(rig.script->wait_until([](const SinkScript& s) { return s.batches.size() == 3; }));
  // Order is kept; key "a" plays its press and release of scan 0x1E in one batch, between the
  // button's down and up.
  EXPECT_EQ(rig.script->all_steps(),
            (std::vector<input::InputStep>{input::MouseButton{0, true}, input::ScanKey{false, true, 0x1E},
                                           input::ScanKey{false, false, 0x1E}, input::MouseButton{0, false}}));
  rig.engine->stop();
  EXPECT_TRUE(rig.wait_let_go());
}

TEST(ScreenEngineTest, StopBeforeTheFirstGeometryEndsWithoutReleasingOrTellingThePhone) {
  EngineRig rig;
  host_testing::Gate capture_may_open;
  capture_may_open.close();
  rig.before_capture = [&] { capture_may_open.pass(); };
  rig.start();
  rig.send_line(R"({"t":"down"})");
  // Confirms the video thread is inside the capture opener before the stop.
  ASSERT_TRUE(capture_may_open.wait_arrived());
  rig.engine->stop();
  capture_may_open.open();
  EXPECT_TRUE(rig.wait_let_go());
  std::vector<TakenItem> items;
  host_testing::take_until(
      *rig.rx, [](const TakenItem&) { return false; }, &items);
  for (const auto& i : items) EXPECT_NE(i.kind, TakenItem::Kind::Fatal) << i.text;
  // The down was never played, so nothing is released, no sink batch exists and no fatal text goes
  // out.
  EXPECT_EQ(rig.log.count_containing("released"), 0);
  EXPECT_TRUE(rig.script->batches.empty());
}

TEST(ScreenEngineTest, AStopTextComesAfterTheInputLetGoOfHeldButtons) {
  EngineRig rig;
  rig.start();
  rig.wait_running();
  rig.send_line(R"({"t":"down","b":"middle"})");
  ASSERT_TRUE(rig.script->wait_until([](const SinkScript& s) { return s.batches.size() == 1; }));
  // Two seconds of denied capture give the video loop the locked stop text.
  ASSERT_TRUE(rig.refuse_until_stop_text());
  auto fatal = host_testing::take_until(*rig.rx, [](const TakenItem& i) { return i.kind == TakenItem::Kind::Fatal; });
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->text, kLockedText);
  // The release was played before the fatal text was queued.
  auto steps = rig.script->all_steps();
  // The middle press, then its release played by the let-go before the fatal text.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1], input::InputStep(input::MouseButton{2, false}));
  EXPECT_TRUE(rig.log.has("released 1 buttons"));
  EXPECT_EQ(rig.log.count_containing("did not let go"), 0);
  // The queue ends right after the fatal text.
  EXPECT_EQ(host_testing::take_item(*rig.rx).kind, TakenItem::Kind::End);
  rig.engine->stop();
  EXPECT_TRUE(rig.wait_let_go());
}

TEST(ScreenEngineTest, AnInputThreadThatDoesNotLetGoWithin500MillisecondsDoesNotHoldThePhoneBack) {
  EngineRig rig;
  rig.start();
  rig.wait_running();
  rig.send_line(R"({"t":"down"})");
  ASSERT_TRUE(rig.script->wait_until([](const SinkScript& s) { return s.batches.size() == 1; }));
  // The next send blocks, so the let-go of the held button stalls inside the sink.
  rig.script->change([](SinkScript& s) { s.stall_sends = true; });
  ASSERT_TRUE(rig.refuse_until_stop_text());
  // The input thread is stuck in its release; the video thread waits on the
  // clock for the answer that cannot come.
  ASSERT_TRUE(rig.script->wait_until([](const SinkScript& s) { return s.stalled == 1; }));
  // Only the video thread waits on the clock now, for the let-go answer; the input thread is stuck
  // in the sink.
  ASSERT_TRUE(hoplark::base_testing::wait_for_condition([&] { return rig.clock->waiting() == 1; }, 10s));
  // After 500 ms the video thread stops waiting and sends the stop text anyway.
  rig.clock->advance(500ms);
  auto fatal = host_testing::take_until(*rig.rx, [](const TakenItem& i) { return i.kind == TakenItem::Kind::Fatal; });
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->text, kLockedText);
  EXPECT_TRUE(rig.log.has("the input did not let go within 500 ms: the phone is told anyway"));
  // Unblocking the sink lets the input thread finish so the stop can end it.
  rig.script->change([](SinkScript& s) { s.stall_sends = false; });
  rig.engine->stop();
  EXPECT_TRUE(rig.wait_let_go());
}

TEST(ScreenEngineTest, AnInputThreadThatThrowsEndsTheEngineWithItsText) {
  EngineRig rig;
  rig.start();
  rig.wait_running();
  // The click's send throws; the engine treats it as a panic of the input thread.
  rig.script->change([](SinkScript& s) { s.throw_on_send = true; });
  rig.send_line(R"({"t":"click"})");
  auto fatal = host_testing::take_until(*rig.rx, [](const TakenItem& i) { return i.kind == TakenItem::Kind::Fatal; });
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->text, kEngineText);
  EXPECT_TRUE(rig.log.has("the engine's input thread panicked: the engine stops"));
  EXPECT_EQ(host_testing::take_item(*rig.rx).kind, TakenItem::Kind::End);
  // The video thread runs on until stopped.
  auto status = rig.engine->status();
  // The count falls to one: only the video thread is still running.
  EXPECT_TRUE(
      status.wait_for_blocking_until([](std::size_t n) { return n == 1; }, std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(status.borrow(), 1u);
  rig.engine->stop();
  EXPECT_TRUE(rig.wait_let_go());
}

// A capture that throws from its first picture on.
class ThrowingCapture final : public DesktopCapture {
 public:
  // Throws on the first picture, so the video thread fails before any other call matters.
  NextPicture next_picture(MonoTime, std::chrono::nanoseconds) override { throw std::runtime_error("broken"); }
  std::expected<void, CaptureError> restart(MonoTime) override { return {}; }
  void set_output_size(std::uint32_t, std::uint32_t) override {}
  MonitorRect monitor() const override { return {0, 0, 1920, 1080, 96}; }
  std::optional<std::string> desktop_name() const override { return std::nullopt; }
};

TEST(ScreenEngineTest, AVideoThreadThatThrowsEndsTheEngineWithItsText) {
  EngineRig rig;
  auto source = rig.source;
  auto engine = new_screen_engine(
      rig.log.sink(),
      [](const LogSink&) -> Result<std::unique_ptr<DesktopCapture>> { return std::make_unique<ThrowingCapture>(); },
      rig.encoder_opener(), rig.sink_opener(), rig.clock);
  auto [queue, rx] = OutQueue::make();
  ASSERT_TRUE(engine->start(kSettings, queue));
  // A panic of the video thread also sends the engine text.
  auto fatal = host_testing::take_until(rx, [](const TakenItem& i) { return i.kind == TakenItem::Kind::Fatal; });
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->text, kEngineText);
  EXPECT_TRUE(rig.log.wait_for("the engine's video thread panicked: the engine stops")) << rig.log.all();
  engine->stop();
  auto status = engine->status();
  EXPECT_TRUE(
      status.wait_for_blocking_until([](std::size_t n) { return n == 0; }, std::chrono::steady_clock::now() + 10s));
}

// Each case fails one opener; capture and encoder failures end the video thread, a sink failure
// the input thread, and all three send the engine text.
TEST(ScreenEngineTest, OpenersThatFailEndTheirThreadWithTheEngineText) {
  struct Case {
    std::optional<std::string> capture_error, encoder_error, sink_error;
    std::string first_line, end_line;
  };
  const Case cases[] = {
      {"no screen here", std::nullopt, std::nullopt, "the screen capture or encoder would not start: no screen here",
       "the engine's video thread ended on its own: the engine stops"},
      {std::nullopt, "no device", std::nullopt, "the screen capture or encoder would not start: no device",
       "the engine's video thread ended on its own: the engine stops"},
      {std::nullopt, std::nullopt, "no keyboard here", "the input sink would not start: no keyboard here",
       "the engine's input thread ended on its own: the engine stops"},
  };
  for (const auto& c : cases) {
    EngineRig rig;
    rig.capture_error = c.capture_error;
    // A queued open failure makes the FakeEncoder's open fail.
    if (c.encoder_error) rig.source->opens.push_back(fail(*c.encoder_error));
    rig.sink_error = c.sink_error;
    rig.start();
    auto fatal = host_testing::take_until(*rig.rx, [](const TakenItem& i) { return i.kind == TakenItem::Kind::Fatal; });
    ASSERT_TRUE(fatal) << c.first_line;
    EXPECT_EQ(fatal->text, kEngineText);
    EXPECT_TRUE(rig.log.wait_for(c.end_line)) << rig.log.all();
    EXPECT_TRUE(rig.log.has(c.first_line)) << rig.log.all();
    rig.engine->stop();
    EXPECT_TRUE(rig.wait_let_go());
  }
}

TEST(ScreenEngineTest, AStartOpensCaptureAndEncoderOnceAndTheLoopStreamsTheFactorysFormat) {
  EngineRig rig;
  // The sink reports the cursor at desktop point (1000, 500); the pointer report expects it halved
  // into 960x540 pictures.
  rig.script->change([](SinkScript& s) { s.cursor = CursorPoint{1000, 500}; });
  // Asks for 5 pictures a second, which the stream event and the encoder open both carry.
  rig.start({960, 5, 2'000'000});
  rig.wait_running();
  ASSERT_TRUE(host_testing::take_until(
      *rig.rx, [](const TakenItem& i) { return i.is_event("ptr"); }, &rig.seen));
  EXPECT_EQ(rig.capture_opens, 1);
  std::lock_guard lock(rig.mu);
  ASSERT_EQ(rig.opened.size(), 1u);
  auto got = rig.opened[0];
  EXPECT_EQ(std::tie(got.width, got.height, got.fps, got.bitrate), std::tuple(960u, 540u, 5u, 2'000'000u));
  using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // One entry each means the encoder was opened once and the capture's output size was set once,
  // to the factory's size.
  EXPECT_EQ(rig.source->opened_at, (Sizes{{960, 540}})) << "the encoder was opened again";
  EXPECT_EQ(rig.source->output_sizes, (Sizes{{960, 540}}));
  auto stream = std::find_if(rig.seen.begin(), rig.seen.end(), [](const TakenItem& i) { return i.is_event("stream"); });
  ASSERT_NE(stream, rig.seen.end());
  EXPECT_EQ(stream->event["w"], 960);
  EXPECT_EQ(stream->event["h"], 540);
  EXPECT_EQ(stream->event["fps"], 5);
  EXPECT_TRUE(rig.log.has("encoder=fake encoder hardware=false size=960x540 fps=5 bitrate=2000000 (opened)"));
  // The input maps the pointer into pictures of the factory's size.
  auto ptr = std::find_if(rig.seen.begin(), rig.seen.end(), [](const TakenItem& i) { return i.is_event("ptr"); });
  EXPECT_EQ(ptr->event["x"], 500);
  EXPECT_EQ(ptr->event["y"], 250);
  rig.engine->stop();
  EXPECT_TRUE(rig.wait_let_go());
}

TEST(PictureFactoryTest, OpensTheEncoderAtTheSizeAndTheAskedRateOrClosesTheCapture) {
  EngineRig rig;
  // A 2560x1440 monitor: width 1280 keeps the aspect at 1280x720, and width 4000 is cut to the
  // monitor's 2560x1440.
  rig.source->monitor = {0, 0, 2560, 1440, 96};
  PictureFactory factory(rig.capture_opener(), rig.encoder_opener(), rig.log.sink());
  struct Case {
    std::uint32_t width, fps;
    OpenedEncoder want;
  };
  const Case cases[] = {
      {1280, 30, {1280, 720, 30, 2'000'000}},
      // The hello's clamp is the only one: rates at its edges are taken as
      // they come.
      {4000, 5, {2560, 1440, 5, 2'000'000}},
      {1280, 60, {1280, 720, 60, 2'000'000}},
  };
  for (const auto& c : cases) {
    auto made = factory.make({c.width, c.fps, 2'000'000});
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(made->capture && made->encoder);
    auto got = rig.opened.back();
    EXPECT_EQ(std::tie(got.width, got.height, got.fps, got.bitrate),
              std::tie(c.want.width, c.want.height, c.want.fps, c.want.bitrate));
  }

  // A failing capture returns its text as is, and no encoder is opened.
  rig.capture_error = "no screen here";
  auto opened_before = rig.opened.size();
  auto no_capture = factory.make(kSettings);
  ASSERT_FALSE(no_capture);
  EXPECT_EQ(no_capture.error().to_string(), "no screen here");
  EXPECT_EQ(rig.opened.size(), opened_before);

  rig.capture_error.reset();
  auto source = rig.source;
  PictureFactory failing(
      rig.capture_opener(),
      [](CaptureDevice, const StreamFormat&, EncoderChoice, const LogSink&) -> Result<std::unique_ptr<VideoEncoder>> {
        return fail("no encoder");
      },
      rig.log.sink());
  // The open capture holds one reference to source, so an unchanged count after the failed encoder
  // shows the capture was released.
  auto uses = source.use_count();
  auto no_encoder = failing.make(kSettings);
  ASSERT_FALSE(no_encoder);
  EXPECT_EQ(no_encoder.error().to_string(), "no encoder");
  EXPECT_EQ(source.use_count(), uses) << "the capture opened for it was not closed";
}

}  // namespace
}  // namespace hoplark::host
