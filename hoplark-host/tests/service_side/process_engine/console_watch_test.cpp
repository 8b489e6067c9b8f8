// The console watch: publishes a reading only when it differs, wakes every
// follower on a logon, re-reads often just after a logon and describes the
// console in its log lines.
#include <gtest/gtest.h>

#include "base_testing/condition.h"
#include "host_testing/core_fixture.h"
#include "host_testing/scripted_console.h"
#include "process_engine/console_watch.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using host_testing::ScriptedConsole;
using host_testing::sign_in_screen;
using host_testing::signed_in;

const MonoTime kT0 = MonoTime(1000s);
const std::string kSid = "S-1-5-21-11-22-33-1001";

struct Watched {
  host_testing::CoreLog log;
  std::shared_ptr<ScriptedConsole> console = std::make_shared<ScriptedConsole>(sign_in_screen(1));
  ConsoleWatch watch{ScriptedConsole::query(console), log.sink(), kT0};
};

TEST(ConsoleWatch, TheSameReadingTwicePublishesAndLogsOnce) {
  Watched w;
  EXPECT_EQ(w.log.lines(), (std::vector<std::string>{"console: session 1, nobody signed in"}));
  auto follower = w.watch.subscribe();
  EXPECT_FALSE(follower.has_changed());
  w.console->set(signed_in(kSid, 2));
  w.watch.refresh(kT0 + 1s);
  w.watch.refresh(kT0 + 2s);
  EXPECT_EQ(w.log.count_containing("console: session 2, user ...-1001"), 1);
  EXPECT_TRUE(follower.has_changed());
  EXPECT_EQ(follower.borrow_and_update(), signed_in(kSid, 2));
  EXPECT_FALSE(follower.has_changed());
  // No session at all.
  w.console->set({ConsoleUser::unreadable(), std::nullopt, 0});
  w.watch.refresh(kT0 + 3s);
  EXPECT_TRUE(w.log.has("console: no session"));
  EXPECT_EQ(w.console->reads(), 4);
}

TEST(ConsoleWatch, ALogonWakesEveryFollowerEvenWhenTheReadingStays) {
  Watched w;
  auto a = w.watch.subscribe();
  auto b = w.watch.subscribe();
  w.watch.note_logon(kT0 + 1s);
  EXPECT_TRUE(a.has_changed());
  EXPECT_TRUE(b.has_changed());
  EXPECT_EQ(a.borrow_and_update().logons, 1u);
  w.watch.note_logon(kT0 + 2s);
  EXPECT_EQ(w.watch.published().logons, 2u);
  EXPECT_TRUE(w.log.has("console: a logon, 1 so far"));
  EXPECT_TRUE(w.log.has("console: a logon, 2 so far"));
  // The reading did not change: described once, at the start.
  EXPECT_EQ(w.log.count_containing("console: session 1"), 1);
  // A fresh read carries the count but publishes nothing.
  w.console->set(signed_in(kSid, 1));
  auto fresh = w.watch.current();
  EXPECT_EQ(fresh, signed_in(kSid, 1));
  EXPECT_EQ(fresh.logons, 2u);
  EXPECT_EQ(w.watch.published(), sign_in_screen(1));
}

TEST(ConsoleWatch, PollsEveryTwoSecondsAndEveryTickForTwoSecondsAfterALogon) {
  Watched w;
  struct Case {
    std::chrono::milliseconds at;
    bool due;
  };
  // Since creation (the last read): nothing before 2 s.
  EXPECT_FALSE(w.watch.poll_due(kT0 + 1'999ms));
  EXPECT_TRUE(w.watch.poll_due(kT0 + 2s));
  // A logon at T re-reads at once; then every 100 ms while under 2 s since T.
  const MonoTime t = kT0 + 10s;
  w.watch.note_logon(t);
  const Case after_logon[] = {{99ms, false}, {100ms, true}};
  for (const auto& c : after_logon) EXPECT_EQ(w.watch.poll_due(t + c.at), c.due) << c.at.count();
  w.watch.refresh(t + 1'900ms);
  EXPECT_FALSE(w.watch.poll_due(t + 1'999ms));  // 99 ms since the read
  EXPECT_FALSE(w.watch.poll_due(t + 2'050ms));  // 150 ms since the read, but 2.05 s since T
  w.watch.refresh(t + 2'350ms);
  EXPECT_FALSE(w.watch.poll_due(t + 2'500ms));  // 150 ms after a read, 2.5 s after the logon
  EXPECT_TRUE(w.watch.poll_due(t + 4'350ms));
}

TEST(ConsoleWatch, TheDescriptionNamesTheSessionAndTheUser) {
  EXPECT_EQ(describe_console(sign_in_screen(3)), "console: session 3, nobody signed in");
  EXPECT_EQ(describe_console(signed_in(kSid, 1)), "console: session 1, user ...-1001");
  EXPECT_EQ(describe_console({ConsoleUser::unreadable(), 5, 0}), "console: session 5, unknown");
  EXPECT_EQ(describe_console({ConsoleUser::nobody(), std::nullopt, 0}), "console: no session");
}

TEST(ConsoleWatch, ThePollingThreadFollowsTheConsoleAndEndsWithTheWatch) {
  host_testing::CoreLog log;
  auto console = std::make_shared<ScriptedConsole>(sign_in_screen(1));
  auto watch = start_console_watch(log.sink(), ScriptedConsole::query(console));
  auto follower = watch->subscribe();
  console->set(signed_in(kSid, 1));
  watch->note_logon(std::chrono::steady_clock::now());
  EXPECT_TRUE(follower.changed_blocking());
  console->set(sign_in_screen(4));
  // Within the logon's window the thread re-reads on its own.
  EXPECT_TRUE(log.wait_for("console: session 4, nobody signed in"));
  std::weak_ptr<ConsoleWatch> weak = watch;
  watch.reset();
  // The thread holds it only weakly: the watch goes with its last holder.
  EXPECT_TRUE(hoplark::base_testing::wait_for_condition([&] { return weak.expired(); }, 10s));
  EXPECT_TRUE(follower.sender_gone());
}

}  // namespace
}  // namespace hoplark::host
