/*
 * Keeps the calling thread's window event queue and the host window's notice ring, each behind a
 * held flag that aborts on re-entry. A push appends under the guard, copies the waker and calls it
 * only after the guard is dropped. A take returns one event at a time, so the caller acts with the
 * queue free.
 */
#include "windowing/window_events.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "windowing/window_events_thread.h"

namespace hoplark::host {

namespace {

// Taking a queue or ring that is already held is a programming error that
// would corrupt it: stop at once.
void take_guard(bool& held, const char* what) {
  if (held) {
    std::fputs(what, stderr);
    std::fputs(" taken while held\n", stderr);
    std::abort();
  }
  held = true;
}

class Held {
 public:
  explicit Held(WindowEventQueue& queue) : queue_(queue) { take_guard(queue_.held, "the window event queue"); }
  // Clearing the flag in the destructor frees the queue on every return path.
  ~Held() { queue_.held = false; }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  WindowEventQueue* operator->() const { return &queue_; }

 private:
  WindowEventQueue& queue_;
};

}  // namespace

namespace state {

void push_window_event(const AppEvent& event) {
  std::function<void()> waker;
  {
    Held queue(this_thread_window_events());
    queue->events.push_back(event);
    // The waker is copied out and run after the block, so a waker that touches the queue does not
    // trip the guard.
    waker = queue->waker;
  }
  if (waker) waker();
}

std::optional<AppEvent> take_window_event() {
  Held queue(this_thread_window_events());
  if (queue->events.empty()) return std::nullopt;
  AppEvent event = queue->events.front();
  queue->events.pop_front();
  return event;
}

void remove_window_events(const std::function<bool(const AppEvent&)>& drop) {
  Held queue(this_thread_window_events());
  std::erase_if(queue->events, drop);
}

void set_window_event_waker(std::function<void()> waker) {
  Held queue(this_thread_window_events());
  queue->waker = std::move(waker);
}

}  // namespace state

void forward_host_notice(HostNotice notice) {
  // This depends on the two enums lining up with an offset of one. A new notice needs a matching
  // AppEventKind placed at its value plus one.
  state::push_window_event(AppEvent::of(static_cast<AppEventKind>(static_cast<std::uint32_t>(notice) + 1)));
}

void HostWindowState::deliver(HostNotice notice) {
  take_guard(notices_held, "the host window's notices");
  notices.push_back(notice);
  notices_held = false;
  // delivering stays set while the callback runs, so a nested call only queues its notice and
  // returns here.
  if (delivering) return;
  delivering = true;
  for (;;) {
    // The guard covers only the deque access and never the callback, so a re-entered deliver can
    // still append.
    take_guard(notices_held, "the host window's notices");
    std::optional<HostNotice> next;
    if (!notices.empty()) {
      next = notices.front();
      notices.pop_front();
    }
    notices_held = false;
    if (!next) break;
    if (callback) callback(*next);
  }
  delivering = false;
}

}  // namespace hoplark::host
