// A stop that one thread asks for and others see: a flag under a lock of its
// own, which sleepers wait on with a limit. No callback runs on the stopping
// thread, so no thread ever waits for another to leave one: std::stop_callback
// waits for that on libstdc++'s atomic-wait pool, which can miss its wake-up
// where there is no futex (mingw-w64), and leave the sleeper parked for ever.
#pragma once

#include <chrono>
#include <memory>

namespace hoplark {

// What a stop's source and its tokens share.
struct StopState;

// Sees a stop; a default token is never stopped.
class StopToken {
 public:
  StopToken() = default;
  bool stop_requested() const;

 private:
  friend class StopSource;
  friend bool sleep_unless_stopped(const StopToken& stop, std::chrono::nanoseconds d);
  explicit StopToken(std::shared_ptr<StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<StopState> state_;
};

// Asks for a stop, once for good.
class StopSource {
 public:
  StopSource();
  StopToken token() const { return StopToken(state_); }
  // Wakes every sleeper of its tokens; later calls change nothing.
  void request_stop();

 private:
  std::shared_ptr<StopState> state_;
};

// Sleeps `d` on a plain or blocking-pool thread unless `stop` is asked first
// (at once when it already was); false when the stop cut the sleep short.
bool sleep_unless_stopped(const StopToken& stop, std::chrono::nanoseconds d);

}  // namespace hoplark
