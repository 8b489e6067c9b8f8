// The console rules a process engine decides by: the restart limit, the wait
// for an unclear console, the owner check and the sign-in hold.
#include <gtest/gtest.h>

#include "process_engine/frame_gate.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

// Every case measures its times as offsets from this one instant, so a value like 59 s means 59 s
// after the first event.
const MonoTime kT0 = MonoTime(1000s);

TEST(RestartWindow, TheThirdDeathWithinAMinuteIsRefused) {
  // One case is the instants of successive deaths, as offsets from kT0, and whether the window
  // allows the final one.
  struct Case {
    std::vector<std::chrono::milliseconds> deaths;
    bool last_allowed;
  };
  // Worked through: with deaths at 0, 30 and 59 s, two deaths lie within the minute before the
  // third, so it is refused. At exactly 60 s the first has aged out, leaving one. With 0, 30, 59
  // and 70, the death at 0 is gone by 70 but the refused one at 59 still counts, so two remain and
  // 70 is refused. With 0, 30, 59 and 95, the death at 30 is 65 s old, so only 59 remains.
  const Case cases[] = {
      {{0s, 30s, 59s}, false},
      {{0s, 30s, 59'999ms}, false},
      {{0s, 30s, 60s}, true},  // the first is a whole minute old: gone
      {{0s, 30s, 61s}, true},
      {{0s, 1s}, true},
      // Refused deaths stay counted: the fourth is measured against the
      // second and third.
      {{0s, 30s, 59s, 70s}, false},
      {{0s, 30s, 59s, 95s}, true},
  };
  for (const auto& c : cases) {
    RestartWindow window;
    bool allowed = true;
    // Every death is fed in order, refused ones included; only the verdict for the last one is
    // kept for the check.
    for (auto d : c.deaths) allowed = window.note_death(kT0 + d);
    EXPECT_EQ(allowed, c.last_allowed) << c.deaths.back().count();
    // However many deaths are fed, the window keeps no more than three instants.
    EXPECT_LE(window.deaths.size(), 3u);
  }
}

TEST(ConsoleClearWait, UnclearReadingsWaitFiveWholeSecondsFromTheFirst) {
  const ConsoleReading unclear{ConsoleReading::Kind::Unclear};
  const ConsoleReading clear{ConsoleReading::Kind::Clear, 3};
  const ConsoleReading other{ConsoleReading::Kind::SomeoneElse};
  ConsoleClearWait wait;
  EXPECT_EQ(wait.judge(unclear, kT0).kind, ClearVerdict::Kind::Waiting);
  EXPECT_EQ(wait.judge(unclear, kT0 + 4'999ms).kind, ClearVerdict::Kind::Waiting);
  // The boundary is inclusive: 5 s after the first unclear reading is already overdue, while 4.999
  // s is not.
  EXPECT_EQ(wait.judge(unclear, kT0 + 5s).kind, ClearVerdict::Kind::Overdue);
  EXPECT_EQ(wait.judge(unclear, kT0 + 9s).kind, ClearVerdict::Kind::Overdue);

  // A clear or someone-else reading starts the count again.
  for (const auto& between : {clear, other}) {
    ConsoleClearWait w;
    EXPECT_EQ(w.judge(unclear, kT0).kind, ClearVerdict::Kind::Waiting);
    auto v = w.judge(between, kT0 + 4s);
    EXPECT_EQ(v.kind, between.kind == ConsoleReading::Kind::Clear ? ClearVerdict::Kind::Clear
                                                                  : ClearVerdict::Kind::SomeoneElse);
    EXPECT_FALSE(w.unclear_since);
    EXPECT_EQ(w.judge(unclear, kT0 + 6s).kind, ClearVerdict::Kind::Waiting);
    EXPECT_EQ(w.judge(unclear, kT0 + 10'999ms).kind, ClearVerdict::Kind::Waiting);
    EXPECT_EQ(w.judge(unclear, kT0 + 11s).kind, ClearVerdict::Kind::Overdue);
  }
  // A clear verdict carries the session from the reading, here 3.
  EXPECT_EQ(ConsoleClearWait{}.judge(clear, kT0), (ClearVerdict{ClearVerdict::Kind::Clear, 3}));
}

TEST(OwnerCheck, TheConsoleIsClearForNobodyOrTheOwnerOnly) {
  const std::string owner = "S-1-5-21-1-2-3-1001";
  using K = ConsoleReading::Kind;
  struct Case {
    const char* what;
    ConsoleSession console;
    std::optional<std::string> owner;
    bool nobody_clear;
    ConsoleReading want;
  };
  // Builds a session with only a user and a session id, leaving the logon count at its default.
  auto at = [](ConsoleUser user, std::optional<std::uint32_t> session) {
    ConsoleSession c;
    c.user = std::move(user);
    c.session = session;
    return c;
  };
  // `nobody_clear` decides whether an empty console counts as clear or as unclear. The owner must
  // match the whole SID exactly: a longer SID with the owner's as its prefix does not match. A
  // missing owner, or an empty owner string, matches nobody. Without a console session the result
  // is unclear even for the owner.
  const std::vector<Case> cases{
      {"nobody on a change", at(ConsoleUser::nobody(), 4), owner, true, {K::Clear, 4}},
      {"nobody in a re-check off Winlogon", at(ConsoleUser::nobody(), 4), owner, false, {K::Unclear}},
      {"the owner", at(ConsoleUser::signed_in(owner), 4), owner, false, {K::Clear, 4}},
      {"someone else", at(ConsoleUser::signed_in("S-1-5-21-1-2-3-1002"), 4), owner, true, {K::SomeoneElse}},
      {"the owner's SID as a prefix", at(ConsoleUser::signed_in(owner + "0"), 4), owner, true, {K::SomeoneElse}},
      {"an ownerless phone", at(ConsoleUser::signed_in(owner), 4), std::nullopt, true, {K::SomeoneElse}},
      {"an empty owner", at(ConsoleUser::signed_in(""), 4), std::string(), true, {K::SomeoneElse}},
      {"unreadable", at(ConsoleUser::unreadable(), 4), owner, true, {K::Unclear}},
      {"no console session", at(ConsoleUser::signed_in(owner), std::nullopt), owner, true, {K::Unclear}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owner_check(c.console, c.owner, c.nobody_clear), c.want) << c.what;
  }
}

TEST(FrameGate, TheSignInScreenBeginsAHoldUnlessTheHelperIsOnWinlogon) {
  const ConsoleSession sign_in{ConsoleUser::nobody(), 2, 0};
  {
    FrameGate gate;
    // The first check on the sign-in screen begins a hold. It stamps `hold_since` with the time,
    // counts one hold and one hold event, and asks for a key frame.
    EXPECT_TRUE(gate.sign_in_check(sign_in, kT0));
    EXPECT_EQ(gate.hold_since, kT0);
    EXPECT_EQ(gate.holds, 1u);
    EXPECT_EQ(gate.hold_events, 1u);
    EXPECT_TRUE(gate.want_key);
    // A hold runs already: no second one.
    EXPECT_FALSE(gate.sign_in_check(sign_in, kT0 + 1s));
    EXPECT_EQ(gate.holds, 1u);
  }
  // Any letter case of "winlogon" counts as the helper already being on Winlogon. In that case no
  // hold begins and `hold_since` stays empty.
  for (const char* name : {"winlogon", "WinLogon", "WINLOGON"}) {
    FrameGate gate;
    gate.helper_desktop = name;
    EXPECT_TRUE(gate.helper_on_winlogon()) << name;
    EXPECT_FALSE(gate.sign_in_check(sign_in, kT0)) << name;
    EXPECT_FALSE(gate.hold_since);
  }
  // Only the exact name counts: a longer name or an empty one still lets the sign-in screen begin
  // a hold.
  for (const char* name : {"Default", "winlogon2", ""}) {
    FrameGate gate;
    gate.helper_desktop = name;
    EXPECT_TRUE(gate.sign_in_check(sign_in, kT0)) << name;
  }
  // Not the sign-in screen: a user, or no session.
  for (const auto& reading :
       {ConsoleSession{ConsoleUser::signed_in("S-1-5-21-9"), 2, 0}, ConsoleSession{ConsoleUser::unreadable(), 2, 0},
        ConsoleSession{ConsoleUser::nobody(), std::nullopt, 0}}) {
    FrameGate gate;
    EXPECT_FALSE(gate.sign_in_check(reading, kT0));
  }
}

TEST(FrameGate, TheReadingAHoldWasLiftedForBeginsNoOtherUntilItChanges) {
  const ConsoleSession sign_in{ConsoleUser::nobody(), 2, 1};
  FrameGate gate;
  // A gate whose hold was lifted for exactly this reading must not begin another while the reading
  // is unchanged.
  gate.cleared_for = sign_in;
  EXPECT_FALSE(gate.sign_in_check(sign_in, kT0));
  EXPECT_TRUE(gate.cleared_for);
  // A logon since the lift makes it another reading.
  auto after_logon = sign_in;
  // Only the logon count differs, yet the reading is then another one. The check begins a hold and
  // forgets `cleared_for`.
  after_logon.logons = 2;
  EXPECT_TRUE(gate.sign_in_check(after_logon, kT0));
  EXPECT_FALSE(gate.cleared_for);
}

TEST(SupervisorChannel, PostsArriveInOrderAndFailOnceClosed) {
  SupervisorChannel channel;
  EXPECT_TRUE(channel.post({SupervisorMsg::Recheck{}}));
  EXPECT_TRUE(channel.post({SupervisorMsg::Keyframe{7}}));
  auto far = std::chrono::steady_clock::now() + 10s;
  // Messages come out in the order they were posted, with their payloads intact.
  EXPECT_TRUE(std::holds_alternative<SupervisorMsg::Recheck>(channel.receive_until(far)->value));
  EXPECT_EQ(std::get<SupervisorMsg::Keyframe>(channel.receive_until(far)->value).generation, 7u);
  // With the queue empty, a deadline of now returns nothing at once instead of blocking.
  EXPECT_FALSE(channel.receive_until(std::chrono::steady_clock::now()));
  channel.wake();
  EXPECT_FALSE(channel.receive_until(far));  // a wake ends the wait at once
  channel.close();
  // Once the channel is closed, a post is refused and reports false.
  EXPECT_FALSE(channel.post({SupervisorMsg::Stop{}}));
}

}  // namespace
}  // namespace hoplark::host
