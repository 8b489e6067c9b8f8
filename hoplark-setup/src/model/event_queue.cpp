/*
 * Passes events between threads under one mutex: send appends and wakes, and drain swaps the whole
 * deque out.
 */
#include "model/event_queue.h"

#include <iterator>

namespace hoplark::setup {

void EventQueue::send(const std::shared_ptr<EventQueue>& queue, WindowHandle window, InstallEvent event) {
  {
    std::lock_guard lock(queue->mutex_);
    queue->events_.push_back(std::move(event));
  }
  // Woken after the lock is released, so a drain never waits on the wake; with no WindowWake there
  // is no wake.
  if (queue->wake_) queue->wake_->wake(window);
}

std::vector<InstallEvent> EventQueue::drain(EventQueue& queue) {
  std::deque<InstallEvent> taken;
  {
    std::lock_guard lock(queue.mutex_);
    // Only the swap is under the lock; the moves into the vector happen after it.
    taken.swap(queue.events_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

}  // namespace hoplark::setup
