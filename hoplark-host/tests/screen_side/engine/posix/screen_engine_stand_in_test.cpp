// The standalone host's screen engine on the Linux stand-ins: it streams the
// synthetic screen, and the phone's input lines reach the input stand-in as
// the records SendInput would take and move the screen's pointer.
#include <gtest/gtest.h>

#include "engine/posix/in_process_engine.h"
#include "host_testing/core_fixture.h"
#include "host_testing/out_items.h"
#include "send/native_input.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using host_testing::TakenItem;
using input::KeyboardInput;
using input::MouseInput;
using input::NativeInput;

// Holds one in-process engine over a 640x360 synthetic screen; start must run before send_line,
// and stop_and_let_go ends the engine and waits for its threads.
struct StandInRig {
  void start(VideoSettings settings) {
    engine = new_in_process_screen_engine(log.sink(), stand_in);
    auto [queue, receiver] = OutQueue::make();
    rx.emplace(std::move(receiver));
    // A failure here is fatal but returns only from start, not from the calling test.
    ASSERT_TRUE(engine->start(settings, queue));
  }
  // The line is dereferenced as parsed, so every line sent must be a valid phone message.
  void send_line(std::string_view line) { engine->handle(*wire::PhoneMsg::parse_line(line)); }
  void stop_and_let_go() {
    engine->stop();
    auto status = engine->status();
    // Waits up to 10 s for the engine's count of running threads to reach zero.
    EXPECT_TRUE(
        status.wait_for_blocking_until([](std::size_t n) { return n == 0; }, std::chrono::steady_clock::now() + 10s));
  }

  host_testing::CoreLog log;
  // The screen is twice a 320-wide picture, so pictures come out 320x180 and picture coordinates
  // double on the desktop.
  StandInScreen stand_in{SyntheticScreen::make(640, 360), std::make_shared<InputRecord>(), {}};
  std::unique_ptr<ScreenEngine> engine;
  std::optional<OutReceiver> rx;
};

TEST(StandInEngineTest, StreamsTheSyntheticScreenUntilStopped) {
  StandInRig rig;
  // Settings are picture width 320, 30 pictures a second and 1,000,000 bit/s.
  rig.start({320, 30, 1'000'000});
  std::vector<TakenItem> seen;
  int pictures = 0;
  // Reads queue items into seen until the fifth video picture arrives.
  ASSERT_TRUE(host_testing::take_until(
      *rig.rx, [&](const TakenItem& i) { return i.kind == TakenItem::Kind::Video && ++pictures == 5; }, &seen))
      << rig.log.all();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(seen[0].is_event("stream"));
  EXPECT_EQ(seen[0].event["w"], 320);
  EXPECT_EQ(seen[0].event["h"], 180);
  auto codec = std::find_if(seen.begin(), seen.end(), [](const TakenItem& i) { return i.is_event("codec"); });
  auto first_picture =
      std::find_if(seen.begin(), seen.end(), [](const TakenItem& i) { return i.kind == TakenItem::Kind::Video; });
  ASSERT_NE(codec, seen.end());
  // The codec event must precede the first picture, and that picture must be a key picture.
  EXPECT_LT(codec, first_picture);
  EXPECT_TRUE(first_picture->key);
  auto hello = std::find_if(seen.begin(), seen.end(), [](const TakenItem& i) { return i.is_event("hello"); });
  ASSERT_NE(hello, seen.end());
  EXPECT_EQ(hello->event["accessibility"], true);

  rig.stop_and_let_go();
  // After the stop the queue ends with no fatal text.
  EXPECT_FALSE(host_testing::take_until(*rig.rx, [](const TakenItem& i) { return i.kind == TakenItem::Kind::Fatal; }));
  EXPECT_TRUE(rig.log.has("input: a stand-in that plays input on the synthetic screen (this build has no SendInput)"));
}

TEST(StandInEngineTest, PhoneInputReachesTheSinkAsSendInputRecords) {
  StandInRig rig;
  rig.start({320, 30, 1'000'000});
  // Pictures of 320x180 of a 640x360 screen: a picture pixel is two desktop
  // pixels; an absolute move names the centre of its pixel in 0..65,535.
  struct Case {
    std::string line;
    std::vector<NativeInput> records;
  };
  // For the move, picture point (100, 50) is desktop pixel (200, 100); the centre 200.5 of 640
  // lands at 20,531 and 100.5 of 360 at 18,295.
  const std::vector<Case> cases = {
      {R"({"t":"move","x":100,"y":50})", {NativeInput::of_mouse({20531, 18295, 0, 0x8001})}},
      {R"({"t":"click","b":"left"})",
       {NativeInput::of_mouse({0, 0, 0, 0x0002}), NativeInput::of_mouse({0, 0, 0, 0x0004})}},
      {R"({"t":"key","key":"a","mods":["shift"]})",
       {NativeInput::of_keyboard({0, 0x2A, 0x8}), NativeInput::of_keyboard({0, 0x1E, 0x8}),
        NativeInput::of_keyboard({0, 0x1E, 0xA}), NativeInput::of_keyboard({0, 0x2A, 0xA})}},
      {R"({"t":"type","text":"hé"})",
       {NativeInput::of_keyboard({0, u'h', 0x4}), NativeInput::of_keyboard({0, u'h', 0x6}),
        NativeInput::of_keyboard({0, u'é', 0x4}), NativeInput::of_keyboard({0, u'é', 0x6})}},
      // 10 points down the picture at 96 dpi: 2 x 96 x 640 / (96 x 320) = 4
      // wheel units a point, the wheel turned towards the user.
      {R"({"t":"scroll","dx":0,"dy":10})", {NativeInput::of_mouse({0, 0, static_cast<std::uint32_t>(-40), 0x0800})}},
      {R"({"t":"media","key":"volumeup"})",
       {NativeInput::of_keyboard({0xAF, 0, 0}), NativeInput::of_keyboard({0xAF, 0, 0x2})}},
  };
  // total is the running count of records expected, so each case waits for all earlier records
  // plus its own and then compares only the tail.
  std::size_t total = 0;
  for (const auto& c : cases) {
    rig.send_line(c.line);
    total += c.records.size();
    ASSERT_TRUE(rig.stand_in.record->wait_for_total(total, 10s)) << c.line;
    auto records = rig.stand_in.record->records();
    std::vector<NativeInput> last(records.end() - static_cast<std::ptrdiff_t>(c.records.size()), records.end());
    EXPECT_EQ(last, c.records) << c.line;
  }
  // Only the move set the pointer; the click's press and release leave no button held.
  EXPECT_EQ(rig.stand_in.screen->pointer(), (ScreenPoint{200, 100}));
  EXPECT_EQ(rig.stand_in.screen->buttons(), 0);

  // A held button shows on the screen until the engine lets go of it.
  rig.send_line(R"({"t":"down","b":"right","x":10,"y":20})");
  // A down with a point gives two records, a move and a press; (10, 20) in the picture is (20, 40)
  // on the desktop, and bit 0b10 is the right button.
  ASSERT_TRUE(rig.stand_in.record->wait_for_total(total + 2, 10s));
  EXPECT_EQ(rig.stand_in.screen->pointer(), (ScreenPoint{20, 40}));
  EXPECT_EQ(rig.stand_in.screen->buttons(), 0b10);
  // The pointer report is in picture coordinates, not desktop ones.
  auto ptr = host_testing::take_until(
      *rig.rx, [](const TakenItem& i) { return i.is_event("ptr") && i.event["x"] == 10.0 && i.event["y"] == 20.0; });
  EXPECT_TRUE(ptr) << "no pointer report at the pressed point";
  rig.stop_and_let_go();
  // Stopping releases the held right button, so the screen shows none and the log counts one.
  EXPECT_EQ(rig.stand_in.screen->buttons(), 0);
  EXPECT_TRUE(rig.log.has("released 1 buttons"));
}

TEST(StandInEngineTest, AnUnlockIsDroppedSinceTheStandInCannotTellTheLockState) {
  StandInRig rig;
  rig.start({320, 30, 1'000'000});
  rig.send_line(R"({"t":"unlock","text":"Ægir-7"})");
  EXPECT_TRUE(rig.log.wait_for("unlock: dropped, this PC cannot tell whether it is locked"));
  rig.stop_and_let_go();
  // No log line may contain any part of the unlock text.
  for (const auto& line : rig.log.lines()) EXPECT_EQ(line.find("Ægir"), std::string::npos) << line;
}

}  // namespace
}  // namespace hoplark::host
