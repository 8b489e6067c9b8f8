// The input loop against a scripted sink at chosen instants: what it plays,
// what the phone is told and what the log says.
#include <gtest/gtest.h>

#include "host_testing/core_fixture.h"
#include "host_testing/out_items.h"
#include "host_testing/scripted_sink.h"
#include "input/input_loop.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using host_testing::SinkScript;
using host_testing::TakenItem;
using input::InputStep;
using input::MouseButton;

// A 1920 by 1080 monitor at the origin and 96 dpi, streamed as a 960 by 540 picture, so picture
// points are half of desktop points.
constexpr ScreenGeometry kGeometry{0, 0, 1920, 1080, 96, 960, 540};
const MonoTime kT0 = MonoTime(100s);

struct LoopRig {
  // With helper set, the sink follows the input desktop, named Default, and the phone is marked as
  // having seen default. A later test shows that DEFAULT also matches, so the comparison ignores
  // case.
  explicit LoopRig(bool helper = false) {
    // The loop sends into out while the test drains the other end through rx.
    auto [queue, receiver] = OutQueue::make();
    out = queue;
    rx.emplace(std::move(receiver));
    if (helper) {
      script->follows = true;
      script->desktop = "Default";
      shown = std::make_shared<ShownDesktopSlot>();
      shown->set("default");
    }
  }
  InputLoop& make() {
    // Building the loop queues its hello event at once.
    loop.emplace(std::make_unique<host_testing::ScriptedSink>(script), kGeometry, out, log.sink(), shown);
    return *loop;
  }
  // The text must parse, because the result is dereferenced without a check.
  void line(std::string_view text, MonoTime at) { loop->handle(*wire::PhoneMsg::parse_line(text), at); }
  // The events queued so far.
  std::vector<Json> events() {
    // Drains everything queued so far. std::get requires each item to be a frame, and only the
    // first frame of each item is read.
    std::vector<Json> got;
    while (auto item = rx->try_recv()) {
      auto bytes = std::get<OutItem::Frame>(item->value).bytes;
      got.push_back(
          host_testing::read_frames(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
              .at(0)
              .event);
    }
    return got;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> k;
    for (const auto& e : events()) k.push_back(e["t"]);
    return k;
  }

  host_testing::CoreLog log;
  std::shared_ptr<SinkScript> script = std::make_shared<SinkScript>();
  std::shared_ptr<ShownDesktopSlot> shown;
  OutQueue out = OutQueue::make().first;
  std::optional<OutReceiver> rx;
  std::optional<InputLoop> loop;
};

TEST(InputLoopTest, TellsThePhoneWhetherTheWindowInFrontTakesInput) {
  LoopRig rig;
  rig.script->elevated = true;
  auto& loop = rig.make();
  auto first = rig.events();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["t"], "hello");
  // An elevated window in front gives accessibility false in the hello.
  EXPECT_EQ(first[0]["accessibility"], false);
  EXPECT_TRUE(rig.log.has("the window in front runs as administrator: input to it is dropped"));
  // The first tick queues only a pointer report. The elevation has not changed, so nothing about
  // it is repeated.
  loop.tick(kT0);
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"ptr"}));
  rig.script->elevated = false;
  loop.tick(kT0 + 499ms);  // not checked again before 500 ms
  EXPECT_TRUE(rig.events().empty());
  // At 500 ms the window is checked again, and the change produces one event with accessibility
  // true.
  loop.tick(kT0 + 500ms);
  auto again = rig.events();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["accessibility"], true);
  EXPECT_TRUE(rig.log.has("the window in front takes input again"));
}

TEST(InputLoopTest, PointerReportsFollowMovesAtMostEvery33Milliseconds) {
  LoopRig rig;
  auto& loop = rig.make();
  loop.tick(kT0);
  rig.events();
  // With no moves pending, the next deadline is the 500 ms check.
  EXPECT_EQ(loop.next_deadline(kT0), kT0 + 500ms);
  // Three moves 10 ms apart after the report: one follow-up, at report + 33.
  rig.line(R"({"t":"move","dx":1,"dy":1})", kT0 + 10ms);
  rig.line(R"({"t":"move","dx":1,"dy":1})", kT0 + 20ms);
  rig.line(R"({"t":"move","dx":1,"dy":1})", kT0 + 30ms);
  EXPECT_TRUE(rig.events().empty());
  // The pending report is due 33 ms after the last report, not 33 ms after the latest move.
  EXPECT_EQ(loop.next_deadline(kT0 + 30ms), kT0 + 33ms);
  loop.tick(kT0 + 32ms);
  EXPECT_TRUE(rig.events().empty());
  loop.tick(kT0 + 33ms);
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"ptr"}));
  // A move 33 ms after that report is reported at once; scrolls never are.
  rig.line(R"({"t":"scroll","dy":5})", kT0 + 70ms);
  EXPECT_TRUE(rig.events().empty());
  // The click at 66 ms is 33 ms past the report at 33, so a report goes out immediately, while the
  // scroll before it produced none.
  rig.line(R"({"t":"click"})", kT0 + 66ms);
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"ptr"}));
  // A new geometry asks for a report at once.
  loop.set_geometry({0, 0, 1920, 1080, 96, 1280, 720});
  // Changing the geometry makes the report due at the current instant.
  EXPECT_EQ(loop.next_deadline(kT0 + 67ms), kT0 + 67ms);
}

TEST(InputLoopTest, ReportsThePointerInPictureTerms) {
  LoopRig rig;
  rig.script->cursor = CursorPoint{960, 270};
  auto& loop = rig.make();
  rig.events();
  // The cursor at 960,270 on the desktop is 480,135 in the half-size picture.
  loop.report_pointer(kT0);
  auto e = rig.events().at(0);
  EXPECT_EQ(e["x"], 480.0);
  EXPECT_EQ(e["y"], 135.0);
}

TEST(InputLoopTest, SendsTheLockEventOnlyOnAChange) {
  LoopRig rig;
  auto& loop = rig.make();
  rig.events();
  rig.script->lock_state = LockState::Unknown;
  // An Unknown lock state at the first tick sends no lock event.
  loop.tick(kT0);
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"ptr"}));
  rig.script->lock_state = LockState::Unlocked;
  loop.tick(kT0 + 500ms);
  // The repeated unlocked reading at 1000 ms sends nothing, so only two events arrive in all.
  loop.tick(kT0 + 1000ms);
  rig.script->lock_state = LockState::Locked;
  loop.tick(kT0 + 1500ms);
  auto events = rig.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], Json::parse(R"({"t":"lock","locked":false})"));
  EXPECT_EQ(events[1], Json::parse(R"({"t":"lock","locked":true})"));
  EXPECT_TRUE(rig.log.has("lock: unlocked"));
  EXPECT_TRUE(rig.log.has("lock: locked"));
}

TEST(InputLoopTest, RefusesWhatItCannotPlayWithAnErrForThePhone) {
  struct Case {
    std::string line;
    std::string reason;
    std::optional<std::string> log_line;
  };
  // The phone's reason keeps the character, while the log hides a single character as <1 char>. An
  // unknown message kind is refused without any log line.
  const Case cases[] = {
      {R"({"t":"key","key":"é"})", "unknown key é", "input not done: unknown key <1 char>"},
      {R"({"t":"key","key":"hyper"})", "unknown key hyper", "input not done: unknown key hyper"},
      {R"({"t":"media","key":"x"})", "unknown media key x", "input not done: unknown media key <1 char>"},
      {R"({"t":"media","key":"brightnessup"})", "no brightness keys on this PC",
       "input not done: no brightness keys on this PC"},
      {R"({"t":"wiggle"})", "unknown message wiggle", std::nullopt},
  };
  for (const auto& c : cases) {
    LoopRig rig;
    // Brightness is marked unsupported so that brightnessup is refused. Each case builds a fresh
    // rig so logs and events from different cases do not mix.
    rig.script->brightness = PanelState::Unsupported;
    rig.make();
    rig.events();
    rig.line(c.line, kT0);
    auto events = rig.events();
    ASSERT_EQ(events.size(), 1u) << c.line;
    EXPECT_EQ(events[0]["t"], "err");
    EXPECT_EQ(events[0]["reason"], c.reason);
    // Refused input never reaches the sink.
    EXPECT_TRUE(rig.script->batches.empty());
    if (c.log_line) {
      EXPECT_TRUE(rig.log.has(*c.log_line)) << rig.log.all();
    } else {
      EXPECT_TRUE(rig.log.lines().empty()) << rig.log.all();
    }
  }
}

TEST(InputLoopTest, DescribesSingleCharactersWithoutNamingThem) {
  EXPECT_EQ(describe_input("unknown key q"), "unknown key <1 char>");
  // A thumbs-up with a skin-tone modifier is two code points and still counts as one character.
  EXPECT_EQ(describe_input("unknown key 👍🏽"), "unknown key <1 char>");
  EXPECT_EQ(describe_input("unknown media key ü"), "unknown media key <1 char>");
  // Two characters, or none, after the prefix are logged as they are.
  EXPECT_EQ(describe_input("unknown key qq"), "unknown key qq");
  EXPECT_EQ(describe_input("unknown key "), "unknown key ");
  EXPECT_EQ(describe_input("no brightness keys on this PC"), "no brightness keys on this PC");
}

TEST(InputLoopTest, LogsTheTypingModeOnlyWhenItChanges) {
  LoopRig rig;
  rig.make();
  rig.line(R"({"t":"type","text":"a"})", kT0);
  // The default typing mode is never logged.
  EXPECT_EQ(rig.log.count_containing("typing:"), 0);
  rig.script->typing_mode = TypingMode::UsKeysCapsLock;
  rig.line(R"({"t":"type","text":"a"})", kT0);
  rig.line(R"({"t":"type","text":"a"})", kT0);
  // Two lines in the new mode log it only once.
  EXPECT_EQ(rig.log.count_containing("typing:"), 1);
  EXPECT_TRUE(rig.log.has("typing: us keys, caps lock on"));
  // Caps lock on: a lower-case letter goes with Shift.
  EXPECT_EQ(rig.script->batches.back().steps.size(), 4u);
}

TEST(InputLoopTest, ReleasesHeldButtonsWhenAskedToLetGo) {
  LoopRig rig;
  auto& loop = rig.make();
  // Releasing with nothing held still logs, with a count of 0.
  loop.release_held();
  EXPECT_TRUE(rig.log.has("released 0 buttons"));
  rig.line(R"({"t":"down","b":"left"})", kT0);
  rig.line(R"({"t":"down","b":"right"})", kT0);
  rig.line(R"({"t":"up","b":"left"})", kT0);
  rig.line(R"({"t":"down","b":"middle"})", kT0);
  // After left down, right down, left up and middle down, buttons 1 and 2 are held.
  rig.script->batches.clear();
  // The failure answer is logged, yet the count is still 2 and the list is cleared, so the next
  // release finds nothing.
  rig.script->release_answers.push_back("SendInput took 1 of 2 inputs (error 5); nothing was left held");
  loop.release_held();
  ASSERT_EQ(rig.script->batches.size(), 1u);
  EXPECT_EQ(rig.script->all_steps(), (std::vector<InputStep>{MouseButton{1, false}, MouseButton{2, false}}));
  EXPECT_TRUE(rig.log.has("release not sent: SendInput took 1 of 2 inputs (error 5); nothing was left held"));
  EXPECT_TRUE(rig.log.has("released 2 buttons"));
  loop.release_held();
  EXPECT_TRUE(rig.log.has("released 0 buttons"));
}

TEST(InputLoopTest, InTheHelperInputForADesktopThePhoneHasNotSeenIsDroppedAndCounted) {
  LoopRig rig(true);
  rig.make();
  // The phone has seen no desktop, so input lines are dropped.
  rig.shown->set(std::nullopt);
  rig.line(R"({"t":"down","x":10,"y":10})", kT0);
  EXPECT_TRUE(rig.script->batches.empty());
  // The up answers a down from before the batch: it still goes out.
  rig.line(R"({"t":"up"})", kT0);
  ASSERT_EQ(rig.script->batches.size(), 1u);
  EXPECT_EQ(rig.script->batches[0].call, SinkScript::Call::SendAndRelease);
  EXPECT_EQ(rig.script->all_steps(), (std::vector<InputStep>{MouseButton{0, false}}));
  // The case differs from the desktop name Default but still matches, so input resumes and the
  // drop count is logged once.
  rig.shown->set("DEFAULT");
  rig.line(R"({"t":"key","key":"b"})", kT0);
  // Both the down and the up count as dropped lines, even though the up's button release went out.
  EXPECT_TRUE(rig.log.has("input: 2 lines dropped: the phone has not seen this desktop yet"));
  EXPECT_EQ(rig.script->batches.back().call, SinkScript::Call::Send);
  rig.line(R"({"t":"key","key":"b"})", kT0);
  EXPECT_EQ(rig.log.count_containing("lines dropped"), 1);
  // Four lines were handled, and four follow calls were counted.
  EXPECT_EQ(rig.script->follow_calls, 4);
}

TEST(InputLoopTest, InTheHelperAPartialSendIsFinishedOrDroppedByTheInputDesktop) {
  {
    LoopRig rig(true);
    auto& loop = rig.make();
    // The first send takes 1 of the 4 steps. Following does not move the desktop, so the other 3
    // go out in a second batch.
    rig.script->send_answers.push_back(std::size_t{1});
    const input::Steps steps{input::ScanKey{false, true, 0x2A}, input::ScanKey{false, true, 0x1E},
                             input::ScanKey{false, false, 0x1E}, input::ScanKey{false, false, 0x2A}};
    EXPECT_EQ(loop.send_steps(steps), std::nullopt);
    EXPECT_TRUE(rig.log.has("input: 1 of 4 sent, the rest again after following the input desktop"));
    ASSERT_EQ(rig.script->batches.size(), 2u);
    EXPECT_EQ(rig.script->batches[1].call, SinkScript::Call::SendAndRelease);
    EXPECT_EQ(rig.script->batches[1].steps.size(), 3u);
  }
  {
    LoopRig rig(true);
    auto& loop = rig.make();
    // Two steps go out and following moves the desktop, so the rest is not replayed.
    rig.script->send_answers.push_back(std::size_t{2});
    rig.script->follow_moves.push_back(true);
    const input::Steps steps{input::ScanKey{false, true, 0x2A}, input::ScanKey{false, true, 0x1E},
                             input::ScanKey{false, false, 0x1E}, input::ScanKey{false, false, 0x2A}};
    EXPECT_EQ(loop.send_steps(steps), std::nullopt);
    EXPECT_TRUE(rig.log.has("input: 2 of 4 sent, the rest dropped: the input desktop changed"));
    // Only the ups of what went out are still owed.
    ASSERT_EQ(rig.script->batches.size(), 2u);
    // The two downs went out, so the batch holds only their ups, 0x1E then 0x2A, in release order.
    EXPECT_EQ(rig.script->batches[1].steps,
              (input::Steps{input::ScanKey{false, false, 0x1E}, input::ScanKey{false, false, 0x2A}}));
    EXPECT_EQ(loop.moves_of_desktop(), 1u);
  }
  {
    LoopRig rig(true);
    auto& loop = rig.make();
    // An error answer comes back as the send's text.
    rig.script->send_answers.push_back(std::unexpected(std::string("lock: it failed")));
    EXPECT_EQ(loop.send_steps(input::Steps{input::Lock{}}), "lock: it failed");
  }
}

TEST(InputLoopTest, AnUnlockUnderWayShortensEveryWaitTo50Milliseconds) {
  LoopRig rig;
  rig.script->lock_state = LockState::Locked;
  rig.script->desktop = "Winlogon";
  auto& loop = rig.make();
  loop.tick(kT0);
  EXPECT_EQ(loop.next_deadline(kT0), kT0 + 500ms);
  // The unlock line, on the Winlogon desktop of a locked session, starts an unlock, and
  // loop.unlock() confirms that one is under way.
  rig.line(R"({"t":"unlock","text":"pw"})", kT0);
  ASSERT_TRUE(loop.unlock());
  EXPECT_EQ(loop.next_deadline(kT0 + 100ms), kT0 + 150ms);
}

}  // namespace
}  // namespace hoplark::host
