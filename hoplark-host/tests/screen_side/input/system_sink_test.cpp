/*
 * FakeSystem implements SinkSystem over a shared State that each test scripts and reads back:
 * SendInput results are queued one per call, and each call is written down as a short string in
 * order. SystemSinkTest::open moves a FakeSystem into a SystemInputSink but keeps its State, so
 * results can still be scripted once the sink owns the system. play_input_plan is tested directly
 * for how steps are batched, how Lock and Brightness marks split batches, and how a partial send
 * is counted. The sink tests then check its log lines, the ups it sends after a partial send, and
 * its answers about typing mode, lock state, input desktop and sign-in screens, for a following
 * sink and a standalone one.
 */
#include "input/system_sink.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <fmt/format.h>

#include "base_testing/condition.h"
#include "host_testing/store_fakes.h"
#include "send/release.h"

namespace hoplark::host {
namespace {

using input::InputStep;
using input::NativeInput;

// A scripted system: SendInput takes what the script says (all when it
// says nothing) and every call is written down in order.
struct FakeSystem final : SinkSystem {
  // Held through a shared_ptr so the test keeps reaching it after the FakeSystem has been moved
  // into the sink.
  struct State {
    std::vector<std::vector<NativeInput>> sends;
    std::deque<SentRecords> takes;   // per send call, in order
    std::vector<std::string> calls;  // "send 3", "pause", "lock", "brightness up"
    // An empty optional is a lock that succeeds with nothing to say, a string is a message the
    // plan logs, and an error ends the plan.
    std::expected<std::optional<std::string>, std::string> lock = std::optional<std::string>{};
    std::optional<std::uint64_t> layout;
    bool caps = false;
    // Unscripted session reads fail.
    std::expected<SessionInfo, std::string> session = std::unexpected(std::string("not scripted"));
    // FollowedDesktop pairs a desktop name with the flag that follow_input_desktop returns, as
    // {"Winlogon", false} shows in the following test.
    std::expected<FollowedDesktop, std::string> desktop = FollowedDesktop{"Default", false};
    std::optional<std::string> foreground;
    std::optional<FocusedElement> focused;
  };
  std::shared_ptr<State> s = std::make_shared<State>();

  input::ScreenMetrics screen_metrics() override { return {1920, 1080, false}; }
  SentRecords send_input_records(std::span<const NativeInput> records) override {
    s->sends.emplace_back(records.begin(), records.end());
    s->calls.push_back(fmt::format("send {}", records.size()));
    // With nothing scripted the whole batch is taken with error 0, so unscripted sends are never
    // partial.
    if (s->takes.empty()) return {static_cast<std::uint32_t>(records.size()), 0};
    // Each scripted {taken, error} answers exactly one call; {{9, 0}, {2, 5}} takes all of the
    // first call and 2 with error 5 on the second.
    auto t = s->takes.front();
    s->takes.pop_front();
    return t;
  }
  void pause_after_text() override { s->calls.emplace_back("pause"); }
  std::expected<std::optional<std::string>, std::string> lock_workstation() override {
    s->calls.emplace_back("lock");
    return s->lock;
  }
  std::optional<std::uint64_t> foreground_layout() override { return s->layout; }
  bool caps_lock_on() override { return s->caps; }
  std::expected<SessionInfo, std::string> session_info() override { return s->session; }
  std::expected<FollowedDesktop, std::string> follow_input_desktop() override { return s->desktop; }
  std::optional<std::string> foreground_image_path() override { return s->foreground; }
  std::optional<FocusedElement> focused_element() override { return s->focused; }
  // These fixed paths are what the foreground and focused paths are matched against in the sign-in
  // screen test.
  std::optional<std::string> logon_ui_path() override { return "C:\\Windows\\system32\\LogonUI.exe"; }
  std::optional<std::string> lock_app_path() override {
    return "C:\\Windows\\SystemApps\\Microsoft.LockApp_cw5n1h2txyewy\\LockApp.exe";
  }
  std::optional<CursorPoint> cursor_position() override { return std::nullopt; }
};

// Answers every elevation question with false and reports no foreground process.
struct NoFacts final : ProcessFacts {
  Result<bool> self_elevated() const override { return false; }
  std::optional<std::uint32_t> foreground_process() const override { return std::nullopt; }
  Result<bool> process_elevated(std::uint32_t) const override { return false; }
};

// Every connection attempt fails with NoPanel, so the sink's brightness worker ends in
// PanelState::Unsupported, which BrightnessMarkersReachTheWorker waits for.
WmiConnect no_panel() {
  return []() -> std::expected<std::unique_ptr<WmiSession>, WmiError> {
    return std::unexpected(WmiError{WmiError::Kind::NoPanel, "no active panel"});
  };
}

// A scan-code key record with the given scan code, down or up.
input::ScanKey key(std::uint16_t scan, bool down) {
  return {false, down, scan};
}

// Two TextUnit records per letter, down then up, cycling a to z: 40 letters give 80 records, and
// index 27 is 'b' again.
input::Steps text_units(std::size_t letters) {
  input::Steps steps;
  for (std::size_t i = 0; i < letters; ++i) {
    auto unit = static_cast<std::uint16_t>('a' + i % 26);
    steps.push_back(input::TextUnit{true, unit});
    steps.push_back(input::TextUnit{false, unit});
  }
  return steps;
}

class SystemSinkTest : public ::testing::Test {
 protected:
  // State is taken before the move because the sink then owns the system; follows picks the sink
  // that follows the input desktop (true) or the standalone one (false).
  std::unique_ptr<SystemInputSink> open(bool follows) {
    auto fake = std::make_unique<FakeSystem>();
    state = fake->s;
    return std::make_unique<SystemInputSink>(std::move(fake), log.sink(), follows, no_panel(),
                                             std::make_shared<NoFacts>());
  }
  // The sink's own lines; the brightness worker's come from its thread.
  std::vector<std::string> lines() {
    std::vector<std::string> kept;
    // Tests call lines() once and drop the result to clear what was logged earlier, then compare
    // only what comes after.
    for (auto& l : log.take()) {
      if (!l.starts_with("brightness")) kept.push_back(l);
    }
    return kept;
  }

  host_testing::LogLines log;
  std::shared_ptr<FakeSystem::State> state;
};

// Both callbacks write into the same call list as the sends, so brightness marks and logged text
// can be checked in order against sends and locks.
PlanOutcome play(FakeSystem& system, std::span<const InputStep> steps) {
  return play_input_plan(
      system, steps, [&](bool up) { system.s->calls.push_back(up ? "brightness up" : "brightness down"); },
      [&](const std::string& text) { system.s->calls.push_back("logged " + text); });
}

TEST(PlayInputPlanTest, TypedTextGoesInPiecesEachFollowedByAPause) {
  FakeSystem system;
  auto steps = text_units(40);
  EXPECT_TRUE(std::holds_alternative<PlanDone>(play(system, steps)));
  // The 80 text records go out as 32, 32 and 16, with a pause after each piece.
  EXPECT_EQ(system.s->calls, (std::vector<std::string>{"send 32", "pause", "send 32", "pause", "send 16", "pause"}));
}

// Scan keys and pointer records go in one call however many there are (80 keys in a single send),
// and an empty plan sends nothing yet is still PlanDone.
TEST(PlayInputPlanTest, ScanKeysAndPointerStepsGoInOneCallWithoutAPause) {
  FakeSystem system;
  input::Steps keys;
  for (int i = 0; i < 40; ++i) {
    keys.push_back(key(0x1E, true));
    keys.push_back(key(0x1E, false));
  }
  play(system, keys);
  input::Steps pointer{input::MoveTo{10, 20}, input::MouseButton{0, true}, input::MouseButton{0, false}};
  play(system, pointer);
  EXPECT_EQ(system.s->calls, (std::vector<std::string>{"send 80", "send 3"}));
  EXPECT_TRUE(std::holds_alternative<PlanDone>(play(system, input::Steps{})));
  EXPECT_EQ(system.s->calls.size(), 2u);
}

TEST(PlayInputPlanTest, MarkersAreCarriedOutInTheirPlace) {
  FakeSystem system;
  system.s->lock = std::optional<std::string>("lock: nothing to lock");
  // The marks split the batch: the key down goes first, the lock's message is logged, brightness
  // runs, and only then does the key up go out.
  input::Steps steps{key(0x1D, true), input::Lock{}, input::Brightness{true}, key(0x1D, false)};
  EXPECT_TRUE(std::holds_alternative<PlanDone>(play(system, steps)));
  EXPECT_EQ(system.s->calls,
            (std::vector<std::string>{"send 1", "lock", "logged lock: nothing to lock", "brightness up", "send 1"}));
}

// The lock's error text becomes PlanFailed's text, and the key up after the lock is never sent.
TEST(PlayInputPlanTest, AFailedLockEndsThePlan) {
  FakeSystem system;
  system.s->lock = std::unexpected(std::string("LockWorkStation failed (0x80070005)"));
  input::Steps steps{key(0x1D, true), input::Lock{}, key(0x1D, false)};
  auto outcome = play(system, steps);
  ASSERT_TRUE(std::holds_alternative<PlanFailed>(outcome));
  EXPECT_EQ(std::get<PlanFailed>(outcome).text, "LockWorkStation failed (0x80070005)");
  EXPECT_EQ(system.s->calls, (std::vector<std::string>{"send 1", "lock"}));
}

// 16 steps: 9 keys, a brightness mark, 6 keys. The first send takes all 9, the mark counts as one
// step, and the second send takes 2 of 6 with error 5, so sent_steps is 9 + 1 + 2 = 12 and the
// partial carries the screen metrics.
TEST(PlayInputPlanTest, APartialSendCountsTheStepsThatWentOutWhole) {
  FakeSystem system;
  input::Steps steps;
  for (int i = 0; i < 9; ++i) steps.push_back(key(0x1E, i % 2 == 0));
  steps.push_back(input::Brightness{false});
  for (int i = 0; i < 6; ++i) steps.push_back(key(0x30, i % 2 == 0));
  system.s->takes = {{9, 0}, {2, 5}};
  auto outcome = play(system, steps);
  ASSERT_TRUE(std::holds_alternative<PlanPartial>(outcome));
  auto partial = std::get<PlanPartial>(outcome);
  EXPECT_EQ(partial.sent_steps, 12u);
  EXPECT_EQ(partial.taken, 2u);
  EXPECT_EQ(partial.total, 6u);
  EXPECT_EQ(partial.error, 5u);
  EXPECT_EQ(partial.metrics, (input::ScreenMetrics{1920, 1080, false}));
}

// The following sink treats a partial send as a count, not an error: it returns the 12 whole steps
// and logs one line, worded differently for the unlock keys; with no takes scripted, all 16 go out
// and nothing is logged.
TEST_F(SystemSinkTest, TheHelpersPartialSendIsLoggedAndCounted) {
  auto sink = open(true);
  input::Steps steps;
  for (int i = 0; i < 9; ++i) steps.push_back(key(0x1E, i % 2 == 0));
  steps.push_back(input::Brightness{false});
  for (int i = 0; i < 6; ++i) steps.push_back(key(0x30, i % 2 == 0));
  lines();
  state->takes = {{9, 0}, {2, 5}};
  EXPECT_EQ(sink->send(steps), 12u);
  EXPECT_EQ(lines(), std::vector<std::string>{"SendInput took 2 of 6 inputs (error 5)"});
  state->takes = {{9, 0}, {2, 5}};
  EXPECT_EQ(sink->send_unlock_keys(steps), 12u);
  EXPECT_EQ(lines(), std::vector<std::string>{"SendInput took part of the unlock's keys (error 5)"});
  EXPECT_EQ(sink->send(steps), steps.size());
  EXPECT_TRUE(lines().empty());
}

// Seven records: shift down, a down, a up, shift up, move, button down, button up.
input::Steps seven_records() {
  return {key(0x2A, true),
          key(0x1E, true),
          key(0x1E, false),
          key(0x2A, false),
          input::MoveTo{5, 5},
          input::MouseButton{1, true},
          input::MouseButton{1, false}};
}

// With the standalone sink, a partial send that leaves keys or a button down is followed by their
// ups, in reverse order of pressing, in one call. Taken 2 leaves shift and a down, so a up then
// shift up are owed; taken 6 leaves button 1 down, owed as a right button up; taken 4 has already
// released everything.
TEST_F(SystemSinkTest, APartialSendReleasesWhatTheSentPartLeftHeld) {
  struct Case {
    std::uint32_t taken;
    std::vector<std::uint16_t> owed_scans;  // key ups sent afterwards, in order
    bool owed_button;                       // a right button up sent afterwards
    std::uint32_t ups_taken;
    std::string report;
  };
  const std::vector<Case> cases = {
      {3, {0x2A}, false, 1, "SendInput took 3 of 7 inputs (error 5); 1 of the 1 up events it owed were sent"},
      {3, {0x2A}, false, 0, "SendInput took 3 of 7 inputs (error 5); 0 of the 1 up events it owed were sent"},
      {2, {0x1E, 0x2A}, false, 2, "SendInput took 2 of 7 inputs (error 5); 2 of the 2 up events it owed were sent"},
      {6, {}, true, 1, "SendInput took 6 of 7 inputs (error 5); 1 of the 1 up events it owed were sent"},
      {4, {}, false, 0, "SendInput took 4 of 7 inputs (error 5); nothing was left held"},
      {0, {}, false, 0, "SendInput took 0 of 7 inputs (error 5); nothing was left held"},
  };
  // Each way the standalone host's sink sends, answering the report as its
  // own (send and the unlock keys answer it as their error, and log nothing).
  struct Way {
    const char* name;
    std::function<std::optional<std::string>(SystemInputSink&, std::span<const InputStep>)> send;
  };
  const Way ways[] = {
      {"send_and_release", [](SystemInputSink& sink, auto steps) { return sink.send_and_release(steps); }},
      {"send",
       [](SystemInputSink& sink, auto steps) -> std::optional<std::string> {
         auto sent = sink.send(steps);
         if (sent) return std::nullopt;
         return sent.error();
       }},
      {"send_unlock_keys",
       [](SystemInputSink& sink, auto steps) -> std::optional<std::string> {
         auto sent = sink.send_unlock_keys(steps);
         if (sent) return std::nullopt;
         return sent.error();
       }},
  };
  auto sink = open(false);
  const auto steps = seven_records();
  for (const auto& c : cases) {
    std::vector<NativeInput> owed;
    for (auto scan : c.owed_scans) {
      owed.push_back(NativeInput::of_keyboard({0, scan, input::kKeyScanCode | input::kKeyUp}));
    }
    if (c.owed_button) owed.push_back(NativeInput::of_mouse({0, 0, 0, input::kMouseRightUp}));
    // After the batch, the up events it owed go out in one call, and nothing
    // else does.
    std::vector<std::vector<NativeInput>> owed_sends;
    if (!owed.empty()) owed_sends.push_back(owed);
    for (const auto& way : ways) {
      SCOPED_TRACE(fmt::format("{}: {}", way.name, c.report));
      state->sends.clear();
      // The first call takes c.taken of 7 with error 5, and the second call, the owed ups, takes
      // ups_taken.
      state->takes = {{c.taken, 5}, {c.ups_taken, 0}};
      EXPECT_EQ(way.send(*sink, steps), c.report);
      ASSERT_FALSE(state->sends.empty());
      // All seven records go in the first call, and whatever follows must equal the owed ups
      // exactly.
      EXPECT_EQ(state->sends.front().size(), 7u);
      EXPECT_EQ(std::vector(state->sends.begin() + 1, state->sends.end()), owed_sends);
    }
  }
  // In all three ways the report is returned, never logged.
  EXPECT_TRUE(lines().empty());
}

// A lock message is logged and the batch goes on; a lock error ends the batch, coming back as
// send's error and as send_and_release's report, and the key up after it is not sent.
TEST_F(SystemSinkTest, ALockInTheMiddleOfABatch) {
  auto sink = open(true);
  lines();
  state->lock = std::optional<std::string>("lock: nothing to lock");
  input::Steps steps{key(0x1D, true), input::Lock{}, key(0x1D, false)};
  EXPECT_EQ(sink->send(steps), 3u);
  EXPECT_EQ(state->calls, (std::vector<std::string>{"send 1", "lock", "send 1"}));
  EXPECT_EQ(lines(), std::vector<std::string>{"lock: nothing to lock"});

  state->calls.clear();
  state->lock =
      std::unexpected(std::string("lock: LockWorkStation failed (0x80070005), and as the signed-in user: "
                                  "nobody is signed in"));
  EXPECT_EQ(sink->send(steps), std::unexpected(state->lock.error()));
  EXPECT_EQ(sink->send_and_release(steps), state->lock.error());
  EXPECT_EQ(state->calls, (std::vector<std::string>{"send 1", "lock", "send 1", "lock"}));
  EXPECT_TRUE(lines().empty());
}

// The standalone sink ignores the scripted state: even with 0x04090409, a locked session and
// LogonUI in front, it answers Unicode, Unknown, no desktop and no sign-in screen.
TEST_F(SystemSinkTest, TheStandaloneHostsSinkAnswersWithoutAsking) {
  auto sink = open(false);
  state->layout = 0x04090409;
  state->session = SessionInfo{1, 1, 0, LockState::Locked, true};
  state->foreground = "C:\\Windows\\system32\\LogonUI.exe";
  state->focused = FocusedElement{"C:\\Windows\\system32\\LogonUI.exe", true};
  EXPECT_FALSE(sink->follows_input_desktop());
  EXPECT_EQ(sink->typing_mode(), TypingMode::Unicode);
  EXPECT_EQ(sink->lock_state(), LockState::Unknown);
  EXPECT_FALSE(sink->follow_input_desktop());
  EXPECT_EQ(sink->input_desktop_name(), std::nullopt);
  EXPECT_FALSE(sink->sign_in_box_in_front());
  EXPECT_FALSE(sink->lock_screen_in_front());
  EXPECT_TRUE(lines().empty());
}

// A line is logged only when the layout or caps lock reading changes, as the repeated UsKeys read
// shows; here 0x04090409 on the Winlogon desktop gives the US-key modes, and an all-ones layout is
// logged as none.
TEST_F(SystemSinkTest, TheTypingModeAndItsLogLine) {
  auto sink = open(true);
  state->desktop = FollowedDesktop{"Winlogon", true};
  lines();
  state->layout = 0x04090409;
  EXPECT_EQ(sink->typing_mode(), TypingMode::UsKeys);
  EXPECT_EQ(lines(), std::vector<std::string>{"keyboard layout: 0x04090409, caps lock off"});
  EXPECT_EQ(sink->typing_mode(), TypingMode::UsKeys);
  EXPECT_TRUE(lines().empty());
  state->caps = true;
  EXPECT_EQ(sink->typing_mode(), TypingMode::UsKeysCapsLock);
  EXPECT_EQ(lines(), std::vector<std::string>{"keyboard layout: 0x04090409, caps lock on"});
  state->layout = 0x04070407;
  EXPECT_EQ(sink->typing_mode(), TypingMode::Unicode);
  EXPECT_EQ(lines(), std::vector<std::string>{"keyboard layout: 0x04070407, caps lock on"});
  state->layout = ~std::uint64_t{0};
  EXPECT_EQ(sink->typing_mode(), TypingMode::Unicode);
  EXPECT_EQ(lines(), std::vector<std::string>{"keyboard layout: none, caps lock on"});
  // Right after the none line, layout 0 logs nothing.
  state->layout = 0;
  sink->typing_mode();
  EXPECT_TRUE(lines().empty());
  state->layout = 0xF0020409;  // written in lower case, and not the US layout
  state->desktop = FollowedDesktop{"Default", true};
  // A layout other than 0x04090409 gives Unicode, and the logged layout is written in lower-case
  // hex.
  EXPECT_EQ(sink->typing_mode(), TypingMode::Unicode);
  EXPECT_EQ(lines(), std::vector<std::string>{"keyboard layout: 0xf0020409, caps lock on"});
  // A desktop that cannot be followed is no sign-in desktop.
  state->desktop = std::unexpected(std::string("OpenInputDesktop failed (0x80070005)"));
  state->layout = 0x04090409;
  EXPECT_EQ(sink->typing_mode(), TypingMode::Unicode);
}

// A failed session read counts as unlocked and is logged once across repeated calls; an Unknown
// lock state also reads as unlocked, and a different failure logs a new line.
TEST_F(SystemSinkTest, TheLockStateAndItsOnceOnlyLine) {
  auto sink = open(true);
  lines();
  state->session = std::unexpected(std::string("WTSQuerySessionInformationW failed (0x80070005)"));
  EXPECT_EQ(sink->lock_state(), LockState::Unlocked);
  EXPECT_EQ(sink->lock_state(), LockState::Unlocked);
  EXPECT_EQ(lines(),
            std::vector<std::string>{
                "lock: could not be read (WTSQuerySessionInformationW failed (0x80070005)): read as unlocked"});
  state->session = SessionInfo{1, 1, 0, LockState::Locked, true};
  EXPECT_EQ(sink->lock_state(), LockState::Locked);
  state->session = SessionInfo{1, 1, 0, LockState::Unknown, true};
  EXPECT_EQ(sink->lock_state(), LockState::Unlocked);
  state->session = std::unexpected(std::string("ProcessIdToSessionId failed (0x80070005)"));
  EXPECT_EQ(sink->lock_state(), LockState::Unlocked);
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "lock: could not be read (ProcessIdToSessionId failed (0x80070005)): read as unlocked"});
}

// follow_input_desktop returns FollowedDesktop's flag and keeps its name; a failure returns false
// and clears the name, is logged once while it repeats, and a different failure logs again.
TEST_F(SystemSinkTest, FollowingTheInputDesktopAndItsOnceOnlyLine) {
  auto sink = open(true);
  EXPECT_TRUE(sink->follows_input_desktop());
  EXPECT_EQ(sink->input_desktop_name(), "Default");
  state->desktop = FollowedDesktop{"Winlogon", true};
  EXPECT_TRUE(sink->follow_input_desktop());
  EXPECT_EQ(sink->input_desktop_name(), "Winlogon");
  lines();
  state->desktop = std::unexpected(std::string("OpenInputDesktop failed (0x80070005)"));
  EXPECT_FALSE(sink->follow_input_desktop());
  EXPECT_FALSE(sink->follow_input_desktop());
  EXPECT_EQ(sink->input_desktop_name(), std::nullopt);
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "input: the input desktop could not be followed (OpenInputDesktop failed (0x80070005))"});
  state->desktop = FollowedDesktop{"Winlogon", false};
  EXPECT_FALSE(sink->follow_input_desktop());
  EXPECT_EQ(sink->input_desktop_name(), "Winlogon");
  state->desktop = std::unexpected(std::string("SetThreadDesktop failed (0x80070005)"));
  sink->follow_input_desktop();
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "input: the input desktop could not be followed (SetThreadDesktop failed (0x80070005))"});
}

// Paths must match the fixed paths whole, in any case. The sign-in box needs LogonUI in front plus
// a focused element with that same path and its flag set; the lock screen needs only LockApp in
// front. The same file name in another folder never matches.
TEST_F(SystemSinkTest, TheSignInScreensAreKnownByTheirFullPaths) {
  const std::string logon_ui = "C:\\Windows\\system32\\LogonUI.exe";
  const std::string lock_app = "C:\\Windows\\SystemApps\\Microsoft.LockApp_cw5n1h2txyewy\\LockApp.exe";
  auto sink = open(true);
  struct Case {
    std::optional<std::string> foreground;
    std::optional<FocusedElement> focused;
    bool sign_in_box;
    bool lock_screen;
  };
  const std::vector<Case> cases = {
      {logon_ui, FocusedElement{logon_ui, true}, true, false},
      {"c:\\windows\\SYSTEM32\\logonui.EXE", FocusedElement{logon_ui, true}, true, false},
      {logon_ui, FocusedElement{logon_ui, false}, false, false},
      {logon_ui, std::nullopt, false, false},
      {logon_ui, FocusedElement{"C:\\Users\\me\\LogonUI.exe", true}, false, false},
      {"C:\\Users\\me\\LogonUI.exe", FocusedElement{logon_ui, true}, false, false},
      {lock_app, std::nullopt, false, true},
      {"C:\\Users\\me\\Downloads\\LockApp.exe", std::nullopt, false, false},
      {std::nullopt, FocusedElement{logon_ui, true}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.foreground.value_or("none"));
    state->foreground = c.foreground;
    state->focused = c.focused;
    EXPECT_EQ(sink->sign_in_box_in_front(), c.sign_in_box);
    EXPECT_EQ(sink->lock_screen_in_front(), c.lock_screen);
  }
}

// The brightness mark goes to the worker, not to SendInput, so the key records on either side of
// it go out in two separate calls.
TEST_F(SystemSinkTest, BrightnessMarkersReachTheWorker) {
  auto sink = open(false);
  // The worker's probe finds no panel; the loop reads that state.
  EXPECT_TRUE(hoplark::base_testing::wait_for_condition(
      [&] { return sink->brightness_state() == PanelState::Unsupported; }, std::chrono::seconds(30)));
  input::Steps steps{key(0x1E, true), input::Brightness{true}, key(0x1E, false)};
  EXPECT_EQ(sink->send(steps), 3u);
  EXPECT_EQ(state->calls, (std::vector<std::string>{"send 1", "send 1"}));
}

}  // namespace
}  // namespace hoplark::host
