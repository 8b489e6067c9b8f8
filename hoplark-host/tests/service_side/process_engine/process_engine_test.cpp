// The process engine with helpers in the test's own process and a scripted
// console: starting, forwarding, restarting, following the console, holding
// frames around a logon and stopping.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base_testing/condition.h"
#include "host_testing/core_fixture.h"
#include "host_testing/fake_helpers.h"
#include "host_testing/scripted_console.h"
#include "process_engine/process_engine.h"
#include "process_engine/supervisor.h"
#include "video_loop/video_loop.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using host_testing::FakeHelper;
using host_testing::ScriptedConsole;
using host_testing::signed_in;
using Sent = std::vector<wire::ToHelper>;

// The console user's SID that the tests give the engine as the phone's owner; signed_in(kOwner, n)
// makes the scripted console read as that owner in session n.
const std::string kOwner = "S-1-5-21-11-22-33-1001";
// The settings every start in this fixture passes to the engine.
const VideoSettings kSettings{1280, 30, 2'000'000};
// The start line each helper should receive first; it carries the same three numbers as kSettings,
// so a helper's received() list opens with it.
const wire::ToHelper kStart{wire::ToHelper::Start{1280, 30, 2'000'000}};

// msg wraps a payload as a phone message for engine->handle, and line wraps that again as the Line
// a helper receives, so an expected forward is written as line(...).
wire::PhoneMsg msg(wire::PhoneMsg::Value v) {
  return wire::PhoneMsg{std::move(v)};
}
wire::ToHelper line(wire::PhoneMsg::Value v) {
  return {wire::ToHelper::Line{msg(std::move(v))}};
}

// Builds an engine over fake helpers that run in this process and a scripted console, keeping a
// log that tests wait on and a receiver for the session's queue.
class ProcessEngineTest : public ::testing::Test {
 protected:
  // If a test started an engine, it is stopped and its thread count must reach zero, with the
  // whole log printed on failure; starts still held by hold_starts are released afterwards.
  void TearDown() override {
    if (engine) {
      engine->stop();
      EXPECT_TRUE(stopped()) << log.all();
    }
    helpers.release_starts();
  }

  // By default the owner is signed in at session 1; passing std::nullopt as owner makes an
  // ownerless engine.
  void start(ConsoleSession first = signed_in(kOwner, 1), std::optional<std::string> owner = kOwner) {
    // The console is set before the watch is made, so the watch's first read already sees first.
    console->set(first);
    // The watch reads through the scripted console's query, so a later console->set is seen on the
    // watch's next read, such as a refresh or a re-check.
    watch = std::make_shared<ConsoleWatch>(ScriptedConsole::query(console), LogSink::dropping(), MonoTime{});
    engine = std::make_unique<ProcessEngine>(helpers.starter(), watch, std::move(owner), log.sink());
    // The sending half goes to the engine and the receiving half stays in rx, where next_item and
    // passed read it.
    auto [q, r] = OutQueue::make();
    rx.emplace(std::move(r));
    ASSERT_TRUE(engine->start(kSettings, q));
  }
  // Waits until the engine's threads have all ended.
  bool stopped() {
    // status() gives a count that this waits on for up to 20 s until it reads zero; an empty
    // result means it timed out.
    auto status = engine->status();
    return status.wait_for_blocking_until([](std::size_t n) { return n == 0; }, std::chrono::steady_clock::now() + 20s)
        .has_value();
  }
  // The next item on the session's queue other than pictures and events.
  std::optional<OutItem> next_item(std::chrono::milliseconds limit = 10s) {
    // Polls every 2 ms until the limit; only Fatal and End are returned, and every other item is
    // recorded in pictures: a video by its byte 5, which passed() calls the tag, and anything else
    // as -1.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto item = rx->try_recv()) {
        if (std::holds_alternative<OutItem::Fatal>(item->value) || std::holds_alternative<OutItem::End>(item->value))
          return item;
        pictures.push_back(std::get_if<OutItem::Video>(&item->value) ? std::get<OutItem::Video>(item->value).bytes[5]
                                                                     : -1);
        continue;
      }
      // Once the receiver reports finished, an End is returned even if no End item was queued, so
      // a stop that closes the queue reads as End.
      if (rx->finished()) return OutItem{OutItem::End{}};
      std::this_thread::sleep_for(2ms);
    }
    // Time ran out; fatal_text turns this into "<nothing>" and an End into "<the end>", so a
    // failed comparison shows what came instead.
    return std::nullopt;
  }
  std::string fatal_text(std::chrono::milliseconds limit = 10s) {
    auto item = next_item(limit);
    if (!item) return "<nothing>";
    if (auto* f = std::get_if<OutItem::Fatal>(&item->value)) return f->text;
    return "<the end>";
  }
  // Pictures passed to the phone so far, by tag.
  std::vector<int> passed() {
    // Drains the queue, keeping only videos and dropping any other item, and returns every tag
    // seen so far, including those next_item recorded.
    while (auto item = rx->try_recv()) {
      if (auto* v = std::get_if<OutItem::Video>(&item->value)) pictures.push_back(v->bytes[5]);
    }
    return pictures;
  }
  bool wait_passed(std::size_t n) {
    // Polls passed() for up to 10 s until at least n pictures were seen.
    return hoplark::base_testing::wait_for_condition([&] { return passed().size() >= n; }, 10s);
  }
  // The first helper, once it got its start line.
  std::shared_ptr<FakeHelper> running(std::size_t n = 1) {
    // The nth helper the fakes made; before returning it, this waits until it received anything,
    // which is its start line, and until the engine logged its session and pid. A missing helper
    // fails the expectations and gives nullptr.
    auto h = helpers.helper(n);
    EXPECT_TRUE(h);
    if (!h) return nullptr;
    EXPECT_TRUE(h->wait_received([](const Sent& s) { return !s.empty(); }));
    EXPECT_TRUE(log.wait_for(fmt::format("helper started in console session {} (pid {})", h->session(), h->pid())));
    return h;
  }

  host_testing::CoreLog log;
  host_testing::FakeHelpers helpers;
  // start() sets the console again, so this first value only matters before start.
  std::shared_ptr<ScriptedConsole> console = std::make_shared<ScriptedConsole>(signed_in(kOwner, 1));
  std::shared_ptr<ConsoleWatch> watch;
  std::unique_ptr<ProcessEngine> engine;
  // Empty until start() makes the queue.
  std::optional<OutReceiver> rx;
  // Tags accumulate for the whole test and are never cleared, including across the loop in the
  // console-user test.
  std::vector<int> pictures;
};

// A second start on the same engine fails with that text, and an engine stopped before it ever
// started refuses to start and reports zero.
TEST_F(ProcessEngineTest, ASecondStartOrAStartAfterStopIsRefused) {
  start();
  auto [q, r] = OutQueue::make();
  auto again = engine->start(kSettings, q);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "this engine was started before");

  ProcessEngine never(helpers.starter(), watch, kOwner, log.sink());
  never.stop();
  EXPECT_FALSE(never.start(kSettings, q));
  EXPECT_EQ(never.status().borrow(), 0u);
}

// While the helper's start is held, two Wakes, a Key, a Note, a key frame and a hold arrive. Only
// Key and Note count as the "2 phone lines" dropped, the two Wakes become a single Wake after
// kStart, and neither the key frame nor the hold is forwarded, so the helper receives exactly
// kStart, Wake, Ping.
TEST_F(ProcessEngineTest, LinesBeforeTheHelperAreCountedAndOneWakeFollowsTheStartLine) {
  helpers.hold_starts();
  start();
  ASSERT_TRUE(helpers.wait_start_arrived(1));
  engine->handle(msg(wire::PhoneMsg::Wake{}));
  engine->handle(msg(wire::PhoneMsg::Key{"a", {}}));
  engine->handle(msg(wire::PhoneMsg::Wake{}));
  engine->handle(msg(wire::PhoneMsg::Note{"x"}));
  engine->key_frame();
  engine->hold(true);
  helpers.release_starts();
  auto h = running();
  ASSERT_TRUE(log.wait_for("2 phone lines came while no helper ran: dropped")) << log.all();
  engine->handle(msg(wire::PhoneMsg::Ping{1}));
  ASSERT_TRUE(h->wait_received([](const Sent& s) { return s.size() >= 3; }));
  EXPECT_EQ(h->received(), (Sent{kStart, line(wire::PhoneMsg::Wake{}), line(wire::PhoneMsg::Ping{1})}));
}

// Picture 1 is not a key frame, so it is dropped and a Keyframe becomes the helper's second line.
// Key frame 2 opens the flow and 3 follows, which gives {2, 3}.
TEST_F(ProcessEngineTest, APictureReachesThePhoneFromAKeyFrameOnAndAKeyFrameIsAsked) {
  start();
  auto h = running();
  h->picture(1, false);
  ASSERT_TRUE(h->wait_received([](const Sent& s) { return s.size() >= 2; }));
  EXPECT_EQ(h->received().at(1), wire::ToHelper{wire::ToHelper::Keyframe{}});
  h->picture(2, true);
  h->picture(3, false);
  ASSERT_TRUE(wait_passed(2));
  EXPECT_EQ(passed(), (std::vector<int>{2, 3}));
  // A key frame and a hold asked by the session reach the running helper.
  engine->key_frame();
  // These go out in call order after the earlier lines, at positions 2 and 3.
  engine->hold(false);
  EXPECT_TRUE(h->wait_received([](const Sent& s) {
    return s.size() >= 4 && s[2] == wire::ToHelper{wire::ToHelper::Keyframe{}} &&
           s[3] == wire::ToHelper{wire::ToHelper::Hold{false}};
  }));
}

// The fakes number pids from 1001. An end with true is logged as "ended unasked", and one with
// false as "died". The third end within 60 s sends kEngineText instead of a fourth helper, so
// exactly 3 were made.
TEST_F(ProcessEngineTest, HelperEndsAreLoggedAndTheThirdWithinAMinuteGivesUp) {
  start();
  auto first = running(1);
  first->end(true, 0);
  ASSERT_TRUE(log.wait_for("helper 1001 ended unasked (0)")) << log.all();
  auto second = running(2);
  // Above 0x7FFFFFFF the log shows the status in hex, as exit_status_text is tested at the bottom
  // of this file.
  second->end(false, 0xC000'0005u);
  ASSERT_TRUE(log.wait_for("helper 1002 died (0xc0000005)")) << log.all();
  auto third = running(3);
  third->end(false, 137);
  EXPECT_EQ(fatal_text(), kEngineText);
  EXPECT_TRUE(log.has("helper 1003 died (137)"));
  EXPECT_TRUE(log.has("the helper died 3 times within 60 s: the phone is told the engine sentence"));
  EXPECT_EQ(helpers.made(), 3u);
}

// Failed starts count like deaths: each of the three is logged with its session and reason, the
// third gives up, and no helper is ever made.
TEST_F(ProcessEngineTest, ThreeFailedStartsGiveUpAfterTheThird) {
  for (int i = 0; i < 3; ++i) helpers.fail_next("the pipe stayed closed");
  start();
  EXPECT_EQ(fatal_text(), kEngineText);
  EXPECT_EQ(log.count_containing("the helper would not start in console session 1: the pipe stayed closed"), 3);
  EXPECT_TRUE(log.has("the helper died 3 times within 60 s: the phone is told the engine sentence"));
  EXPECT_EQ(helpers.made(), 0u);
}

// With the start held, a stop closes the session's queue at once, but status stays at 1 or more
// until the held start returns; the helper that comes up late is then stopped without a start
// line.
TEST_F(ProcessEngineTest, AStopDuringASlowStartEndsAtOnceAndTheLateHelperIsEnded) {
  helpers.hold_starts();
  start();
  ASSERT_TRUE(helpers.wait_start_arrived(1));
  engine->stop();
  // The session's queue closes while the start still waits...
  auto item = next_item();
  ASSERT_TRUE(item && std::holds_alternative<OutItem::End>(item->value));
  // ...but the engine has not let go while a helper of it may still come up.
  EXPECT_GE(engine->status().borrow(), 1u);
  helpers.release_starts();
  ASSERT_TRUE(stopped());
  auto late = helpers.helper(1);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->stopped());
  EXPECT_TRUE(late->received().empty());  // it never got a start line
}

// A stop sends Stop as the helper's last line, logs its exit status 1, and ends the queue.
TEST_F(ProcessEngineTest, StatusReadsZeroOnlyAfterTheHelperWasStopped) {
  start();
  auto h = running();
  engine->stop();
  ASSERT_TRUE(stopped());
  EXPECT_TRUE(h->stopped());
  EXPECT_EQ(h->received().back(), wire::ToHelper{wire::ToHelper::Stop{}});
  EXPECT_TRUE(log.has("helper ended (1)"));
  auto item = next_item();
  EXPECT_TRUE(item && std::holds_alternative<OutItem::End>(item->value));
}

// Each case starts a fresh engine, watch and queue over the previous ones, which were stopped at
// the end of the case before.
TEST_F(ProcessEngineTest, SomeoneElseAtTheConsoleEndsTheSessionWithTheirWords) {
  struct Case {
    const char* what;
    std::optional<std::string> owner;
    ConsoleSession first;
    ConsoleSession later;
  };
  // Either the owner is at the sign-in screen and another SID signs in, or the engine has no owner
  // while the owner is signed in. Both end with the same words.
  const Case cases[] = {
      {"another user signs in", kOwner, host_testing::sign_in_screen(1), signed_in("S-1-5-21-11-22-33-1002", 1)},
      {"an ownerless phone", std::nullopt, signed_in(kOwner, 1), signed_in(kOwner, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.first, c.owner);
    console->set(c.later);
    // Makes the watch read the console now rather than at its own time.
    watch->refresh(std::chrono::steady_clock::now());
    EXPECT_EQ(fatal_text(), "someone else is using this PC");
    EXPECT_TRUE(log.wait_for("someone else is on the console: the phone is told so"));
    engine->stop();
    ASSERT_TRUE(stopped());
  }
}

// A change of console session from 1 to 5 starts a second helper in session 5 and stops the first
// with Stop as its last line.
TEST_F(ProcessEngineTest, AConsoleSessionChangeMovesTheHelper) {
  start();
  auto first = running(1);
  console->set(signed_in(kOwner, 5));
  watch->refresh(std::chrono::steady_clock::now());
  auto second = running(2);
  EXPECT_EQ(second->session(), 5u);
  EXPECT_TRUE(log.has("helper moved to console session 5"));
  EXPECT_TRUE(first->stopped());
  EXPECT_EQ(first->received().back(), wire::ToHelper{wire::ToHelper::Stop{}});
}

// During a logon hold, picture 2 is dropped, MoveBy is the one dropped line, and Up and Ping pass
// at positions 1 and 2 after the start line. Once the owner reads clear, a Keyframe is asked,
// non-key 3 is dropped, and key frame 4 restarts the flow, which gives {1, 4, 5}.
TEST_F(ProcessEngineTest, ALogonHoldsFramesUntilAFreshReadSaysThePhonesAndThenAKeyFrameLeads) {
  start();
  auto h = running();
  h->picture(1, true);
  ASSERT_TRUE(wait_passed(1));
  // The re-check must not lift the hold until the console reads clear again.
  console->set({ConsoleUser::unreadable(), 1, 0});
  watch->note_logon(std::chrono::steady_clock::now());
  ASSERT_TRUE(log.wait_for("holding frames: a logon"));
  h->picture(2, true);
  engine->handle(msg(wire::PhoneMsg::MoveBy{1, 1}));
  engine->handle(msg(wire::PhoneMsg::Up{}));
  engine->handle(msg(wire::PhoneMsg::Ping{7}));
  ASSERT_TRUE(h->wait_received([](const Sent& s) { return s.size() >= 3; }));
  EXPECT_EQ(h->received().at(1), line(wire::PhoneMsg::Up{}));
  EXPECT_EQ(h->received().at(2), line(wire::PhoneMsg::Ping{7}));
  console->set(signed_in(kOwner, 1));
  ASSERT_TRUE(log.wait_for("a fresh read of the console says this phone's")) << log.all();
  ASSERT_TRUE(log.wait_for("1 phone line came while frames were held: dropped"));
  ASSERT_TRUE(h->wait_received([](const Sent& s) { return s.back() == wire::ToHelper{wire::ToHelper::Keyframe{}}; }));
  h->picture(3, false);
  h->picture(4, true);
  h->picture(5, false);
  ASSERT_TRUE(wait_passed(3)) << log.all();
  EXPECT_EQ(passed(), (std::vector<int>{1, 4, 5}));
  EXPECT_EQ(log.count_containing("holding frames"), 1);
}

// on_next_read runs its hook during the re-check's fresh read. The helper reports Winlogon and
// then Default, and the wait on its log line makes sure both reports were handled before the
// console is set to the owner. The second hook marks the following read in the log, which must
// come before "frames flow again".
TEST_F(ProcessEngineTest, AHoldEventDuringARecheckKeepsTheHold) {
  start();
  auto h = running();
  console->set({ConsoleUser::unreadable(), 1, 0});
  watch->note_logon(std::chrono::steady_clock::now());
  ASSERT_TRUE(log.wait_for("holding frames: a logon"));
  // The re-check's fresh read finds the owner, but meanwhile the helper
  // reports leaving Winlogon: the hold stays, and a later re-check lifts it.
  console->on_next_read([&] {
    h->write({wire::FromHelper::Desktop{"Winlogon"}});
    h->write({wire::FromHelper::Desktop{"Default"}});
    h->write({wire::FromHelper::Log{"desktops reported"}});
    EXPECT_TRUE(log.wait_for("helper 1001: desktops reported"));
    console->set(signed_in(kOwner, 1));
    console->on_next_read([&] { log.sink()("test: the next re-check"); });
  });
  ASSERT_TRUE(log.wait_for("a fresh read of the console says this phone's")) << log.all();
  auto lines = log.lines();
  auto at = [&](std::string_view part) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  };
  EXPECT_LT(at("test: the next re-check"), at("frames flow again"));
}

// A console with no session is logged once as a wait of up to 5000 ms. The later reads, first
// unreadable at session 1 and then the owner, keep the same helper running and let Ping through.
TEST_F(ProcessEngineTest, ABriefMissingConsoleIsWaitedForAndLoggedOnce) {
  start();
  auto h = running();
  console->set({ConsoleUser::unreadable(), std::nullopt, 0});
  watch->refresh(std::chrono::steady_clock::now());
  ASSERT_TRUE(log.wait_for("waiting up to 5000 ms for the console: no console session"));
  console->set({ConsoleUser::unreadable(), 1, 0});
  watch->refresh(std::chrono::steady_clock::now());
  console->set(signed_in(kOwner, 1));
  watch->refresh(std::chrono::steady_clock::now());
  engine->handle(msg(wire::PhoneMsg::Ping{3}));
  ASSERT_TRUE(h->wait_received([](const Sent& s) { return s.back() == line(wire::PhoneMsg::Ping{3}); }));
  EXPECT_EQ(log.count_containing("waiting up to"), 1);
  EXPECT_FALSE(h->stopped());
}

// Starting at the sign-in screen holds frames, so picture 1 is dropped. The helper's Winlogon
// report triggers a fresh read that lifts the hold, so only 2 passes.
TEST_F(ProcessEngineTest, TheSignInScreenHoldsUntilTheHelperReportsWinlogon) {
  start(host_testing::sign_in_screen(1));
  auto h = running();
  ASSERT_TRUE(log.wait_for(std::string(kSignInHoldText)));
  h->picture(1, true);
  h->write({wire::FromHelper::Desktop{"Winlogon"}});
  ASSERT_TRUE(log.wait_for("a fresh read of the console says this phone's")) << log.all();
  h->picture(2, true);
  ASSERT_TRUE(wait_passed(1));
  EXPECT_EQ(passed(), (std::vector<int>{2}));
  EXPECT_EQ(log.count_containing("holding frames"), 1);
}

// The console change reads the sign-in screen as clear, but a hold's
// re-check does not while the helper is off Winlogon: after 5 s it gives up.
TEST_F(ProcessEngineTest, AHoldTheConsoleDoesNotClearForFiveSecondsGivesUp) {
  // Without a Winlogon report the hold never clears; after 5000 ms the engine sentence is sent and
  // the helper is stopped. The 20 s limit covers that wait.
  start(host_testing::sign_in_screen(1));
  auto h = running();
  EXPECT_EQ(fatal_text(std::chrono::seconds(20)), kEngineText);
  EXPECT_TRUE(log.has(
      "the console did not read clear for 5000 ms while frames were held: the phone is told the engine sentence"))
      << log.all();
  EXPECT_TRUE(hoplark::base_testing::wait_for_condition([&] { return h->stopped(); }, 10s));
}

// Counts take the singular only for 1. Exit statuses up to 0x7FFFFFFF print in decimal and larger
// ones as 0x with eight lowercase hex digits; no code reads "no exit code".
TEST(ProcessEngineTexts, CountsAndExitStatuses) {
  EXPECT_EQ(phone_lines_came(1), "1 phone line came");
  EXPECT_EQ(phone_lines_came(12), "12 phone lines came");
  EXPECT_EQ(exit_status_text(std::nullopt), "no exit code");
  EXPECT_EQ(exit_status_text(0), "0");
  EXPECT_EQ(exit_status_text(0x7FFF'FFFFu), "2147483647");
  EXPECT_EQ(exit_status_text(0x8000'0000u), "0x80000000");
  EXPECT_EQ(exit_status_text(0xC000'013Au), "0xc000013a");
}

}  // namespace
}  // namespace hoplark::host
