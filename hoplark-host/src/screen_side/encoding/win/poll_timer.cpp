#include "encoding/win/poll_timer.h"

namespace hoplark::host {

namespace {

// Not in this toolchain's headers; refused with ERROR_INVALID_PARAMETER
// where Windows does not know it.
constexpr DWORD kHighResolutionTimer = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
constexpr DWORD kTimerAccess = TIMER_MODIFY_STATE | SYNCHRONIZE;
// A timer that was set fires; this only keeps a broken one from holding the
// video thread.
constexpr DWORD kLongestWaitMs = 1000;

}  // namespace

PollTimer::PollTimer() {
  timer_ = win::OwnedHandle(CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, kTimerAccess));
  if (timer_.valid()) {
    kind_ = Kind::HighResolution;
    return;
  }
  timer_ = win::OwnedHandle(CreateWaitableTimerExW(nullptr, nullptr, 0, kTimerAccess));
  kind_ = timer_.valid() ? Kind::Plain : Kind::Sleep;
}

void PollTimer::wait(std::chrono::microseconds duration) {
  if (duration <= std::chrono::microseconds::zero()) return;
  if (timer_.valid()) {
    // Negative: relative to now, in 100-ns units.
    LARGE_INTEGER due{};
    due.QuadPart = -static_cast<LONGLONG>(duration.count()) * 10;
    if (SetWaitableTimer(timer_.get(), &due, 0, nullptr, nullptr, FALSE) &&
        WaitForSingleObject(timer_.get(), kLongestWaitMs) == WAIT_OBJECT_0)
      return;
  }
  // Rounded up to whole milliseconds (and by Windows to its tick): longer
  // than asked, never shorter.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  Sleep(static_cast<DWORD>(ms));
}

}  // namespace hoplark::host
