// The unlock sequence through its phases against a scripted sink: the lock
// screen's curtain, the sign-in box, the typed password and the Return, with
// every timing and every refusal, and never a character of the password in
// the log.
#include <gtest/gtest.h>

#include "host_testing/core_fixture.h"
#include "host_testing/scripted_sink.h"
#include "input/input_loop.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using host_testing::SinkScript;

// A fixed starting instant. Every tick below is an offset from it, so each phase deadline can be
// checked to the millisecond.
const MonoTime kT0 = MonoTime(100s);
// Characters that no log line of this program holds by itself.
constexpr std::string_view kPassword = "ÆøÅ€¥ßð";
// The same password split into its characters, so each one is searched for on its own in every log
// line; a line holding even one of them fails.
constexpr std::string_view kPasswordChars[] = {"Æ", "ø", "Å", "€", "¥", "ß", "ð"};

// The curtain key as the sequence sends it: element 0 goes down and element 1 comes back up, which
// is what a half-taken press still owes.
const input::Steps kSpace{input::ScanKey{false, true, 0x39}, input::ScanKey{false, false, 0x39}};
// The Return that closes the sequence, in the same down-then-up form.
const input::Steps kReturn{input::ScanKey{false, true, 0x1C}, input::ScanKey{false, false, 0x1C}};

// Builds an InputLoop on a locked PC that shows its lock screen on the Default desktop. Everything
// goes through a shared SinkScript, which tests change between ticks to move the PC from one state
// to the next.
struct UnlockRig {
  UnlockRig() {
    script->follows = true;
    script->lock_state = LockState::Locked;
    script->desktop = "Default";
    script->lock_screen = true;
    // The receiving end is kept in rx for the rig's whole life, so the events the loop queues stay
    // readable; the lock-state test relies on this.
    auto [queue, receiver] = OutQueue::make();
    rx.emplace(std::move(receiver));
    loop.emplace(std::make_unique<host_testing::ScriptedSink>(script), ScreenGeometry{0, 0, 1920, 1080, 96, 1280, 720},
                 queue, log.sink());
  }
  // Delivers an Unlock request from the phone at the given instant, with the text wrapped as a
  // SecretText.
  void unlock(std::string_view text, MonoTime at) {
    loop->handle(wire::PhoneMsg{wire::PhoneMsg::Unlock{wire::SecretText(text)}}, at);
  }
  // The lock screen gives way to the sign-in box on the Winlogon desktop.
  void to_sign_in_box() {
    script->desktop = "Winlogon";
    // Queues one answer saying the desktop moved, so the loop's next look sees the move to
    // Winlogon.
    script->follow_moves.push_back(true);
    script->lock_screen = false;
    script->sign_in_box = true;
  }
  // The kind of each sink call in order, without its key steps, for tests that check which sink
  // entry was used.
  std::vector<SinkScript::Call> calls() const {
    std::vector<SinkScript::Call> out;
    for (const auto& b : script->batches) out.push_back(b.call);
    return out;
  }
  // Checks every log line against each character separately, so a line holding only part of the
  // password is still caught.
  void expect_password_never_logged() const {
    for (const auto& line : log.lines()) {
      for (auto c : kPasswordChars) EXPECT_EQ(line.find(c), std::string::npos) << line;
    }
  }
  // A sequence has ended only when the loop holds none and the expected line was logged. Either
  // check alone would pass for a sequence still running or for one that ended some other way.
  bool ended_with(std::string_view line) const { return !loop->unlock() && log.has(line); }

  host_testing::CoreLog log;
  std::shared_ptr<SinkScript> script = std::make_shared<SinkScript>();
  std::optional<OutReceiver> rx;
  std::optional<InputLoop> loop;
};

// Timeline: the curtain key goes at kT0, the sign-in box is seen at the 400 ms tick, the password
// is typed 500 ms later at 900 ms, and Return follows 750 ms after that, at 1650 ms.
TEST(UnlockTest, FromTheLockScreenThroughTheSignInBoxToReturn) {
  UnlockRig rig;
  rig.unlock(kPassword, kT0);
  ASSERT_TRUE(rig.loop->unlock());
  EXPECT_TRUE(rig.log.has("lock: locked"));
  EXPECT_TRUE(rig.log.has("unlock: the curtain key"));
  ASSERT_EQ(rig.script->batches.size(), 1u);
  EXPECT_EQ(rig.script->batches[0].steps, kSpace);

  // A tick before the desktop changes: the curtain is still in front, and no second press is due
  // within the first second.
  rig.loop->tick(kT0 + 200ms);
  rig.to_sign_in_box();
  rig.loop->tick(kT0 + 400ms);  // on the sign-in box from here
  // From the 400 ms tick the typing delay runs: 400 + 500 = 900 ms.
  ASSERT_TRUE(std::holds_alternative<Unlock::SignIn>(rig.loop->unlock()->phase()));
  EXPECT_EQ(rig.script->batches.size(), 1u) << "pressed the curtain key again";
  rig.loop->tick(kT0 + 899ms);
  EXPECT_EQ(rig.script->batches.size(), 1u) << "typed before 0.5 s on the sign-in box";
  rig.loop->tick(kT0 + 900ms);
  EXPECT_TRUE(rig.log.has("unlock: typed"));
  // Once the password is typed, the sequence no longer keeps it.
  EXPECT_FALSE(rig.loop->unlock()->holds_password());
  ASSERT_EQ(rig.script->batches.size(), 2u);
  EXPECT_EQ(rig.script->batches[1].call, SinkScript::Call::UnlockKeys);
  // The typed batch goes through the sink's unlock-keys entry, in the script's default typing
  // mode.
  EXPECT_EQ(rig.script->batches[1].steps, text_to_steps(kPassword, TypingMode::Unicode));

  // Return is due at 900 + 750 = 1650 ms, so one millisecond earlier nothing is sent.
  rig.loop->tick(kT0 + 1649ms);
  EXPECT_EQ(rig.script->batches.size(), 2u) << "Return before 0.75 s";
  rig.loop->tick(kT0 + 1650ms);
  ASSERT_EQ(rig.script->batches.size(), 3u);
  EXPECT_EQ(rig.script->batches[2].steps, kReturn);
  EXPECT_TRUE(rig.ended_with("unlock: Return sent"));
  rig.expect_password_never_logged();
}

// When the sign-in box is already up at the request, no curtain key is sent. Typing follows half a
// second after the request, in the mode the sink reports.
TEST(UnlockTest, OnTheSignInBoxAlreadyItTypesHalfASecondLaterWithUsKeysWhenAsked) {
  UnlockRig rig;
  rig.to_sign_in_box();
  rig.script->typing_mode = TypingMode::UsKeys;
  rig.unlock("Ab1", kT0);
  // The move queued by to_sign_in_box is followed once while the request is handled.
  EXPECT_EQ(rig.loop->moves_of_desktop(), 1u);
  rig.loop->tick(kT0 + 499ms);
  EXPECT_TRUE(rig.script->batches.empty());
  rig.loop->tick(kT0 + 500ms);
  ASSERT_EQ(rig.script->batches.size(), 1u);
  EXPECT_EQ(rig.script->batches[0].steps, text_to_steps("Ab1", TypingMode::UsKeys));
  EXPECT_TRUE(rig.log.has("typing: us keys"));
  EXPECT_EQ(rig.log.count_containing("curtain"), 0);
}

// Timeline: a press at kT0, a second press at 1000 ms, none at 2000 ms, still running at 2999 ms,
// and dropped at 3000 ms.
TEST(UnlockTest, PressesTheCurtainKeyOnceMoreAfterASecondAndGivesUpAfterThree) {
  UnlockRig rig;
  rig.unlock(kPassword, kT0);
  rig.loop->tick(kT0 + 999ms);
  EXPECT_EQ(rig.script->batches.size(), 1u);
  rig.loop->tick(kT0 + 1000ms);
  EXPECT_EQ(rig.script->batches.size(), 2u);
  // presses counts both the first press and the repeat.
  EXPECT_EQ(std::get<Unlock::Curtain>(rig.loop->unlock()->phase()).presses, 2u);
  rig.loop->tick(kT0 + 2000ms);
  EXPECT_EQ(rig.script->batches.size(), 2u);
  rig.loop->tick(kT0 + 2999ms);
  EXPECT_TRUE(rig.loop->unlock());
  rig.loop->tick(kT0 + 3000ms);
  EXPECT_TRUE(rig.ended_with("unlock: dropped, the sign-in box did not come up"));
  rig.expect_password_never_logged();
}

// Each case starts a fresh rig, changes the script and expects the request refused at once:
// exactly one unlock line, no key sent and no sequence left.
TEST(UnlockTest, EveryRefusalAtTheStart) {
  struct Case {
    std::string name;
    std::function<void(SinkScript&)> setup;
    std::string text;
    std::string line;
  };
  // Text checks come first: empty text, or a control character such as tab, newline, a C1 control
  // or DEL. Then the PC checks: lock state unknown or unlocked, no lock screen, the Screen-saver
  // desktop, or no input desktop at all.
  const std::vector<Case> cases = {
      {"empty", {}, "", "unlock: dropped, it has no text"},
      {"tab", {}, "pass\tword", "unlock: dropped, its text holds a control character"},
      {"newline", {}, "pass\n", "unlock: dropped, its text holds a control character"},
      {"C1", {}, "pass\u0085", "unlock: dropped, its text holds a control character"},
      {"DEL", {}, "pass\x7f", "unlock: dropped, its text holds a control character"},
      {"unknown", [](SinkScript& s) { s.lock_state = LockState::Unknown; }, "pw",
       "unlock: dropped, this PC cannot tell whether it is locked"},
      {"unlocked", [](SinkScript& s) { s.lock_state = LockState::Unlocked; }, "pw",
       "unlock: dropped, the PC is not locked"},
      {"no lock screen", [](SinkScript& s) { s.lock_screen = false; }, "pw",
       "unlock: dropped, the lock screen is not in front"},
      {"other desktop", [](SinkScript& s) { s.desktop = "Screen-saver"; }, "pw",
       "unlock: dropped, the PC is not at its lock screen or sign-in box"},
      {"no desktop", [](SinkScript& s) { s.desktop.reset(); }, "pw",
       "unlock: dropped, the PC is not at its lock screen or sign-in box"},
  };
  for (const auto& c : cases) {
    UnlockRig rig;
    if (c.setup) c.setup(*rig.script);
    rig.unlock(c.text, kT0);
    EXPECT_TRUE(rig.ended_with(c.line)) << c.name << "\n" << rig.log.all();
    EXPECT_TRUE(rig.script->batches.empty()) << c.name;
    EXPECT_EQ(rig.log.count_containing("unlock:"), 1) << c.name;
  }
}

// A request made while a sequence runs is refused, and the first sequence keeps its password and
// its progress.
TEST(UnlockTest, ASecondRequestWhileOneIsUnderWayIsDropped) {
  UnlockRig rig;
  rig.unlock(kPassword, kT0);
  rig.unlock("other", kT0 + 100ms);
  EXPECT_TRUE(rig.log.has("unlock: dropped, one is under way"));
  EXPECT_TRUE(rig.loop->unlock()->holds_password());
  EXPECT_EQ(rig.script->batches.size(), 1u);
}

// Reaches the sign-in box at kT0 and types at kT0 + 500 ms.
void reach_typed(UnlockRig& rig) {
  rig.to_sign_in_box();
  rig.unlock(kPassword, kT0);
  rig.loop->tick(kT0 + 500ms);
  ASSERT_TRUE(rig.loop->unlock());
  ASSERT_TRUE(std::holds_alternative<Unlock::Typed>(rig.loop->unlock()->phase()));
}

// Each case brings a sequence to a phase, then changes one thing the loop reads at its next tick.
// It expects the sequence ended with that phase's line and no password character logged.
TEST(UnlockTest, EveryWayAPhaseEnds) {
  struct Case {
    std::string name;
    // Brings the sequence to its phase, then changes the PC.
    std::function<void(UnlockRig&)> run;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"curtain, unlocked",
       [](UnlockRig& r) {
         r.unlock(kPassword, kT0);
         r.script->lock_state = LockState::Unlocked;
         r.loop->tick(kT0 + 100ms);
       },
       "unlock: dropped, the PC was unlocked meanwhile"},
      {"curtain, unknown counts as unlocked",
       [](UnlockRig& r) {
         r.unlock(kPassword, kT0);
         // An unknown lock state mid-sequence is logged as unlocked meanwhile, unlike at the
         // start, where it has its own refusal.
         r.script->lock_state = LockState::Unknown;
         r.loop->tick(kT0 + 100ms);
       },
       "unlock: dropped, the PC was unlocked meanwhile"},
      {"curtain, other desktop",
       [](UnlockRig& r) {
         r.unlock(kPassword, kT0);
         r.script->desktop = "Screen-saver";
         r.loop->tick(kT0 + 100ms);
       },
       "unlock: dropped, the input desktop changed"},
      {"curtain, lock screen gone at the second press",
       [](UnlockRig& r) {
         r.unlock(kPassword, kT0);
         r.script->lock_screen = false;
         // The lock screen is looked at again only when the second press is due, at 1 s.
         r.loop->tick(kT0 + 1s);
       },
       "unlock: dropped, the lock screen is not in front"},
      {"sign-in, unlocked",
       [](UnlockRig& r) {
         r.to_sign_in_box();
         r.unlock(kPassword, kT0);
         r.script->lock_state = LockState::Unlocked;
         r.loop->tick(kT0 + 100ms);
       },
       "unlock: dropped, the PC was unlocked meanwhile"},
      {"sign-in, desktop moved",
       [](UnlockRig& r) {
         r.to_sign_in_box();
         r.unlock(kPassword, kT0);
         r.script->follow_moves.push_back(true);
         r.loop->tick(kT0 + 100ms);
       },
       "unlock: dropped, the input desktop changed"},
      {"sign-in, desktop moved just before typing",
       [](UnlockRig& r) {
         r.to_sign_in_box();
         r.unlock(kPassword, kT0);
         // The second answer says the desktop moved, so the sequence is dropped even though the
         // first look at 500 ms found the desktop in place.
         r.script->follow_moves = {false, true};
         r.loop->tick(kT0 + 500ms);
       },
       "unlock: dropped, the input desktop changed"},
      {"sign-in, password field without the keys",
       [](UnlockRig& r) {
         r.to_sign_in_box();
         r.unlock(kPassword, kT0);
         r.script->sign_in_box = false;
         r.loop->tick(kT0 + 500ms);
       },
       "unlock: dropped, the sign-in box's password field does not have the keys"},
      {"sign-in, the keys failed",
       [](UnlockRig& r) {
         r.to_sign_in_box();
         r.unlock(kPassword, kT0);
         // The sink refuses the typing batch with an error text, and the log line carries that
         // text after not typed.
         r.script->send_answers.push_back(std::unexpected(std::string("SendInput refused")));
         r.loop->tick(kT0 + 500ms);
       },
       "unlock: not typed: SendInput refused"},
      {"typed, unlocked (a PIN needs no Return)",
       [](UnlockRig& r) {
         reach_typed(r);
         r.script->lock_state = LockState::Unlocked;
         // After typing, an unlock on its own ends the sequence without a Return, as a PIN does.
         r.loop->tick(kT0 + 600ms);
       },
       "unlock: no Return, the PC is unlocked"},
      {"typed, desktop moved",
       [](UnlockRig& r) {
         reach_typed(r);
         r.script->follow_moves.push_back(true);
         r.loop->tick(kT0 + 600ms);
       },
       "unlock: no Return, the input desktop changed"},
      {"typed, password field without the keys",
       [](UnlockRig& r) {
         reach_typed(r);
         r.script->sign_in_box = false;
         // 1250 ms is the Return instant: typing at 500 ms plus 750 ms.
         r.loop->tick(kT0 + 1250ms);
       },
       "unlock: no Return, the sign-in box's password field does not have the keys"},
      {"typed, Return not taken",
       [](UnlockRig& r) {
         reach_typed(r);
         // The sink takes only 1 of the Return's two key events.
         r.script->send_answers.push_back(std::size_t{1});
         r.loop->tick(kT0 + 1250ms);
       },
       "unlock: the Return was not taken"},
  };
  for (const auto& c : cases) {
    UnlockRig rig;
    c.run(rig);
    EXPECT_TRUE(rig.ended_with(c.line)) << c.name << "\n" << rig.log.all();
    rig.expect_password_never_logged();
  }
}

// Seven characters make fourteen events, a down and an up each. With three taken, the second
// character's up (index 3) is owed, and it is the only thing sent, through SendAndRelease.
TEST(UnlockTest, APartialTypingSendsOnlyTheUpsItOwes) {
  UnlockRig rig;
  rig.to_sign_in_box();
  rig.unlock(kPassword, kT0);
  // Three of the fourteen key events went out: the second unit is down.
  rig.script->send_answers.push_back(std::size_t{3});
  // The release is scripted to fail. Its text reaches the log under input not sent, and the
  // sequence still ends.
  rig.script->release_answers.push_back("SendInput took 0 of 1 inputs (error 5); nothing was left held");
  rig.loop->tick(kT0 + 500ms);
  EXPECT_TRUE(rig.ended_with("unlock: typed in part, nothing more sent"));
  EXPECT_TRUE(rig.log.has("input not sent: SendInput took 0 of 1 inputs (error 5); nothing was left held"));
  ASSERT_EQ(rig.calls(),
            (std::vector<SinkScript::Call>{SinkScript::Call::UnlockKeys, SinkScript::Call::SendAndRelease}));
  auto typed = text_to_steps(kPassword, TypingMode::Unicode);
  EXPECT_EQ(rig.script->batches[1].steps, input::Steps{typed[3]});
  rig.expect_password_never_logged();
}

// The sink takes 1 of the two events, so the up follows in a batch of its own and the sequence
// goes on.
TEST(UnlockTest, ACurtainKeyNotTakenIsLoggedAndItsUpStillSent) {
  UnlockRig rig;
  rig.script->send_answers.push_back(std::size_t{1});
  rig.unlock(kPassword, kT0);
  EXPECT_TRUE(rig.log.has("unlock: the curtain key was not taken"));
  ASSERT_EQ(rig.script->batches.size(), 2u);
  EXPECT_EQ(rig.script->batches[1].steps, input::Steps{kSpace[1]});
  EXPECT_TRUE(rig.loop->unlock());
}

// The lock state read at the start and the changed state read at the tick each go to the phone as
// a lock event, in that order.
TEST(UnlockTest, TheLockStateReadOnTheWayReachesThePhoneOnAChange) {
  UnlockRig rig;
  rig.unlock(kPassword, kT0);
  rig.script->lock_state = LockState::Unlocked;
  rig.loop->tick(kT0 + 100ms);
  std::vector<bool> locked;
  while (auto item = rig.rx->try_recv()) {
    // Each queued frame carries five bytes before its JSON, so parsing starts at byte 5.
    auto bytes = std::get<OutItem::Frame>(item->value).bytes;
    auto e = parse_json(std::string(bytes.begin() + 5, bytes.end())).value();
    if (e["t"] == "lock") locked.push_back(e["locked"]);
  }
  EXPECT_EQ(locked, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace hoplark::host
