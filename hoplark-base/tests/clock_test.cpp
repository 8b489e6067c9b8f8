// Waiting on a clock for a deadline or a mailbox wake.
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"

namespace hoplark {
namespace {

using namespace std::chrono_literals;

TEST(ClockWaitTest, SystemClockDeadlinesAndWakes) {
  SystemClock clock;
  MailboxWaker waker;
  // A deadline already past returns at once.
  clock.wait_until(clock.mono_now() - 1s, waker);
  // A wake that came before the wait makes it return at once, and is used up.
  waker.wake();
  clock.wait_until(std::nullopt, waker);
  auto begun = clock.mono_now();
  clock.wait_until(begun + 20ms, waker);
  EXPECT_GE(clock.mono_now() - begun, 20ms);
  // Without a deadline only a wake ends the wait.
  std::thread waker_thread([&] {
    std::this_thread::sleep_for(10ms);
    waker.wake();
  });
  clock.wait_until(std::nullopt, waker);
  waker_thread.join();
}

TEST(ClockWaitTest, ManualClockWakesWhenMovedPastTheDeadline) {
  ManualClock clock;
  MailboxWaker waker;
  auto deadline = clock.mono_now() + 5s;
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    clock.wait_until(deadline, waker);
    done = true;
  });
  while (clock.waiting() == 0) std::this_thread::yield();
  clock.advance(4s);
  EXPECT_FALSE(done);  // not yet: the waiter only checked again
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.waiting(), 0u);
  // A wake ends a wait with no deadline; the clock thread_ended hook does nothing.
  std::thread woken([&] { clock.wait_until(std::nullopt, waker); });
  while (clock.waiting() == 0) std::this_thread::yield();
  waker.wake();
  woken.join();
  clock.thread_ended();
}

// The wall clock as whole seconds and milliseconds since 1970: cut, never
// rounded, so a stamp is never ahead of the clock; 0 before 1970.
TEST(ClockWallTest, SecondsAndMillisecondsSince1970) {
  struct Case {
    WallTime wall;
    std::uint64_t seconds;
    std::uint64_t millis;
  };
  const Case cases[] = {
      {1'700'000'000'123'456'789ns, 1'700'000'000, 1'700'000'000'123},
      {1'700'000'000'999'999'999ns, 1'700'000'000, 1'700'000'000'999},
      {std::chrono::seconds(4'102'444'800), 4'102'444'800, 4'102'444'800'000},  // 2100
      {1ms, 0, 1},
      {999'999ns, 0, 0},
      {0ns, 0, 0},
      {-1ns, 0, 0},
      {-std::chrono::seconds(5), 0, 0},
  };
  ManualClock clock;
  for (const auto& c : cases) {
    clock.set_wall(c.wall);
    EXPECT_EQ(clock.unix_seconds(), c.seconds) << c.wall.count() << " ns";
    EXPECT_EQ(clock.unix_millis(), c.millis) << c.wall.count() << " ns";
  }
}

}  // namespace
}  // namespace hoplark
