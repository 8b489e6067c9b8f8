/*
 * Tests the per-thread window event queue. Each push runs the installed waker once, and takes
 * return events first in first out until the queue is empty. remove_window_events filters while
 * keeping order, and each thread sees only its own queue. Also checks that forward_host_notice and
 * HostWindowState::deliver turn notices into matching events. deliver queues notices that arrive
 * during its callback and runs them after the callback returns.
 */
#include "windowing/window_events.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace hoplark::host {
namespace {

using Kind = AppEventKind;

// Takes until the queue is empty, calling act on each event; anything act pushes is picked up by
// this same loop.
std::vector<AppEvent> drain(const std::function<void(const AppEvent&)>& act = {}) {
  std::vector<AppEvent> seen;
  while (auto event = state::take_window_event()) {
    seen.push_back(*event);
    if (act) act(*event);
  }
  return seen;
}

TEST(WindowEvents, TakenFirstInFirstOutAndWokenOncePerPush) {
  int wakes = 0;
  // The waker is swapped for a counter here, and the test's last line puts back wake_window_thread
  // for the tests that follow.
  state::set_window_event_waker([&] { ++wakes; });
  state::push_window_event(AppEvent::of(Kind::StateChanged));
  state::push_window_event(AppEvent::tray_menu(-5, 7));
  state::push_window_event(AppEvent::of(Kind::Quit));
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(drain(), (std::vector<AppEvent>{AppEvent::of(Kind::StateChanged), AppEvent::tray_menu(-5, 7),
                                            AppEvent::of(Kind::Quit)}));
  // An empty queue yields an empty optional, which is what ends drain's loop.
  EXPECT_FALSE(state::take_window_event());
  state::set_window_event_waker(state::wake_window_thread);
}

TEST(WindowEvents, EventsPushedWhileActingAreTakenInTheSamePassAfterTheCurrentOne) {
  // A second StateChanged arriving while the first is handled (say, during the
  // menu's modal loop) comes after the events already queued.
  state::push_window_event(AppEvent::of(Kind::TrayMenu));
  state::push_window_event(AppEvent::of(Kind::ThemeChanged));
  bool pushed = false;
  const auto seen = drain([&](const AppEvent& event) {
    if (event.kind == Kind::TrayMenu && !pushed) {
      pushed = true;
      state::push_window_event(AppEvent::of(Kind::StateChanged));
      state::push_window_event(AppEvent::of(Kind::SecondLaunch));
    }
  });
  EXPECT_EQ(seen, (std::vector<AppEvent>{AppEvent::of(Kind::TrayMenu), AppEvent::of(Kind::ThemeChanged),
                                         AppEvent::of(Kind::StateChanged), AppEvent::of(Kind::SecondLaunch)}));
}

TEST(WindowEvents, RemovingMenuClicksKeepsTheOtherEventsInOrder) {
  state::push_window_event(AppEvent::tray_menu(1, 1));
  state::push_window_event(AppEvent::of(Kind::StateChanged));
  state::push_window_event(AppEvent::tray_menu(2, 2));
  state::push_window_event(AppEvent::of(Kind::Quit));
  // Both menu clicks go while StateChanged and Quit keep their relative order.
  state::remove_window_events([](const AppEvent& e) { return e.kind == Kind::TrayMenu; });
  EXPECT_EQ(drain(), (std::vector<AppEvent>{AppEvent::of(Kind::StateChanged), AppEvent::of(Kind::Quit)}));
}

TEST(WindowEvents, EachThreadHasItsOwnQueue) {
  state::push_window_event(AppEvent::of(Kind::NewCode));
  std::vector<AppEvent> other;
  // Pushes and takes inside the thread touch only that thread's queue, so NewCode stays for the
  // main thread's drain.
  std::thread([&] {
    state::push_window_event(AppEvent::of(Kind::CodeExpired));
    other = drain();
  }).join();
  EXPECT_EQ(other, std::vector<AppEvent>{AppEvent::of(Kind::CodeExpired)});
  EXPECT_EQ(drain(), std::vector<AppEvent>{AppEvent::of(Kind::NewCode)});
}

TEST(WindowEvents, HostNoticesBecomeTheirEvents) {
  forward_host_notice(HostNotice::SecondLaunch);
  forward_host_notice(HostNotice::PowerChanged);
  EXPECT_EQ(drain(), (std::vector<AppEvent>{AppEvent::of(Kind::SecondLaunch), AppEvent::of(Kind::PowerChanged)}));
}

TEST(HostWindowState, NoticesArrivingInsideTheCallbackAreDeliveredAfterItNeverInsideIt) {
  // The callback runs a "nested message loop" that receives two more
  // second launches; each must come after the running one has returned.
  HostWindowState state;
  int depth = 0, max_depth = 0, calls = 0;
  std::vector<HostNotice> order;
  state.callback = [&](HostNotice notice) {
    ++depth;
    max_depth = std::max(max_depth, depth);
    order.push_back(notice);
    // Only the first call delivers more, so a recursive run would show as max_depth 2; max_depth 1
    // proves the two notices were queued and run after it returned.
    if (++calls == 1) {
      state.deliver(HostNotice::SecondLaunch);
      state.deliver(HostNotice::PowerChanged);
    }
    --depth;
  };
  state.deliver(HostNotice::SecondLaunch);
  EXPECT_EQ(max_depth, 1);
  EXPECT_EQ(order,
            (std::vector<HostNotice>{HostNotice::SecondLaunch, HostNotice::SecondLaunch, HostNotice::PowerChanged}));
  // Once the queue is emptied the state is out of delivery with nothing pending, ready for the
  // next deliver.
  EXPECT_FALSE(state.delivering);
  EXPECT_TRUE(state.notices.empty());
}

TEST(HostWindowState, TheDefaultCallbackForwardsToTheThreadsQueue) {
  // With no callback assigned, deliver forwards to this thread's window event queue.
  HostWindowState state;
  state.deliver(HostNotice::PowerChanged);
  EXPECT_EQ(drain(), std::vector<AppEvent>{AppEvent::of(Kind::PowerChanged)});
}

}  // namespace
}  // namespace hoplark::host
