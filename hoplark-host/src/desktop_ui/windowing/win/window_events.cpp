#include <windows.h>

#include <cstdlib>

#include "windowing/window_events_thread.h"

namespace hoplark::host {

namespace {

void WINAPI free_queue(void* queue) {
  delete static_cast<WindowEventQueue*>(queue);
}

// One fiber-local slot for the whole process; its callback frees a thread's
// queue when the thread ends (a plain pointer is all the thread keeps).
DWORD queue_slot() {
  static const DWORD slot = FlsAlloc(free_queue);
  return slot;
}

}  // namespace

// Events pushed while a sent message (WM_ENDSESSION, WM_SETTINGCHANGE, ...)
// was handled inside GetMessageW are then acted on at once, not at the next
// unrelated message.
void state::wake_window_thread() {
  PostMessageW(nullptr, WM_NULL, 0, 0);
}

std::function<void()> default_window_waker() {
  return state::wake_window_thread;
}

WindowEventQueue& this_thread_window_events() {
  thread_local WindowEventQueue* queue = nullptr;
  if (queue == nullptr) {
    const DWORD slot = queue_slot();
    if (slot == FLS_OUT_OF_INDEXES) std::abort();
    queue = new WindowEventQueue{.waker = default_window_waker(), .events = {}, .held = false};
    FlsSetValue(slot, queue);
  }
  return *queue;
}

}  // namespace hoplark::host
