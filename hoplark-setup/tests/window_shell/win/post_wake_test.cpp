/*
 * Checks the PostMessage waker against a real message-only window: each EventQueue::send posts one
 * WM_APP + 1 message with zero parameters, and the events stay queued for drain even when posting
 * fails.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include "window_shell/win/post_wake.h"

namespace hoplark::setup {
namespace {

TEST(PostWakeTest, EachSendPostsOneWakeToTheWindow) {
  // HWND_MESSAGE makes a message-only window, so its messages can be peeked without anything on
  // screen.
  HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  auto queue = std::make_shared<EventQueue>(post_message_wake());
  EventQueue::send(queue, window, install_event::Progress{InstallPhase::StartingService});
  EventQueue::send(queue, window, install_event::Finished{3010});

  int wakes = 0;
  MSG msg;
  while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_APP + 1));
    EXPECT_EQ(msg.wParam, 0u);
    EXPECT_EQ(msg.lParam, 0);
    ++wakes;
  }
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(EventQueue::drain(*queue).size(), 2u);
  DestroyWindow(window);
}

TEST(PostWakeTest, AFailedPostLosesNoEvent) {
  auto queue = std::make_shared<EventQueue>(post_message_wake());
  // A handle value that names no window, so the post fails, yet drain still returns the event.
  EventQueue::send(queue, reinterpret_cast<WindowHandle>(0x7fff0), install_event::Failed{13});
  auto events = EventQueue::drain(*queue);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<install_event::Failed>(events[0]).code, 13u);
}

}  // namespace
}  // namespace hoplark::setup
