#include "base/stop.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace hoplark {

struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
};

bool StopToken::stop_requested() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->stopped;
}

StopSource::StopSource() : state_(std::make_shared<StopState>()) {}

void StopSource::request_stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }
  state_->cv.notify_all();
}

bool sleep_unless_stopped(const StopToken& stop, std::chrono::nanoseconds d) {
  if (!stop.state_) {
    std::this_thread::sleep_for(d);
    return true;
  }
  // The flag is set under the sleeper's own lock before the wake, so a stop
  // that comes between the check and the wait is never missed.
  auto& state = *stop.state_;
  std::unique_lock lock(state.mu);
  state.cv.wait_for(lock, d, [&state] { return state.stopped; });
  return !state.stopped;
}

}  // namespace hoplark
