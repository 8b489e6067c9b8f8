// The short pauses between polls of an asynchronous transform's events. The
// thread library's sleep returns at once below a millisecond and rounds
// longer sleeps up to the system tick, so the pause waits on a waitable
// timer: a high-resolution one where Windows makes one (Windows 10 1803 and
// later), else a plain one, else Sleep.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/win/handles.h"

namespace hoplark::host {

class PollTimer {
 public:
  enum class Kind : std::uint8_t { HighResolution, Plain, Sleep };

  PollTimer();

  // Returns once `duration` has passed (later where the timer is coarse).
  void wait(std::chrono::microseconds duration);
  Kind kind() const { return kind_; }

 private:
  win::OwnedHandle timer_;
  Kind kind_ = Kind::Sleep;
};

}  // namespace hoplark::host
