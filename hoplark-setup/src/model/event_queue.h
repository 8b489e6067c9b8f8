// The queue that carries the install thread's events to the window thread.
// Each send wakes the window thread; what a wake is depends on the platform
// (a posted WM_APP + 1 on Windows), so it sits behind WindowWake.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "model/model.h"

namespace hoplark::setup {

class WindowWake {
 public:
  virtual ~WindowWake() = default;
  // Wakes the thread of `window`. A wake that fails is ignored: the event
  // stays queued and the next drain finds it.
  virtual void wake(WindowHandle window) = 0;
};

class EventQueue {
 public:
  explicit EventQueue(std::shared_ptr<WindowWake> wake) : wake_(std::move(wake)) {}

  // Appends the event, then wakes the window (outside the lock).
  static void send(const std::shared_ptr<EventQueue>& queue, WindowHandle window, InstallEvent event);
  // Every queued event in arrival order; the queue is left empty.
  static std::vector<InstallEvent> drain(EventQueue& queue);

 private:
  std::shared_ptr<WindowWake> wake_;
  std::mutex mutex_;
  std::deque<InstallEvent> events_;
};

}  // namespace hoplark::setup
