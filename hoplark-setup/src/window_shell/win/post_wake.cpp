/*
 * Supplies the WindowWake that posts kInstallEventMessage to a window, which queues the message
 * without waiting and so wakes the window's loop.
 */
#include "window_shell/win/post_wake.h"

#include <windows.h>

namespace hoplark::setup {

namespace {

// Keeps the header's constant, written without windows.h, equal to WM_APP + 1.
static_assert(kInstallEventMessage == WM_APP + 1);

class PostMessageWake final : public WindowWake {
 public:
  void wake(WindowHandle window) override { PostMessageW(static_cast<HWND>(window), kInstallEventMessage, 0, 0); }
};

}  // namespace

std::shared_ptr<WindowWake> post_message_wake() {
  return std::make_shared<PostMessageWake>();
}

}  // namespace hoplark::setup
