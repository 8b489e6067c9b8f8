#include <memory>

#include "windowing/window_events_thread.h"

namespace hoplark::host {

// The Linux build has no message loop to wake.
void state::wake_window_thread() {}

std::function<void()> default_window_waker() {
  return state::wake_window_thread;
}

WindowEventQueue& this_thread_window_events() {
  thread_local std::unique_ptr<WindowEventQueue> queue;
  if (!queue) {
    queue = std::make_unique<WindowEventQueue>();
    queue->waker = default_window_waker();
  }
  return *queue;
}

}  // namespace hoplark::host
