// The calling thread's window event queue, made on first use and released
// when the thread ends (each platform file decides how: Windows' emulated
// thread-local storage cannot run a destructor safely).
#pragma once

#include <deque>
#include <functional>

#include "windowing/window_events.h"

namespace hoplark::host {

struct WindowEventQueue {
  std::function<void()> waker;
  std::deque<AppEvent> events;
  bool held = false;
};

// The default waker of a new queue.
std::function<void()> default_window_waker();

WindowEventQueue& this_thread_window_events();

}  // namespace hoplark::host
