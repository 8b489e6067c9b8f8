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

}  // namespace
}  // namespace hoplark
