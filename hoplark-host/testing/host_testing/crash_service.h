// The crash probe's service role. Started by the service control manager,
// the probe is a service "Hoplark" that reports RUNNING and crashes on its
// service thread once it is sent kCrashControl, so a check on a PC sees a
// crash end a process in session 0 that the manager started and watches.
// Started any other way, it crashes at once like the other roles. Either
// way the service's own panic hook is installed first, writing to `log`,
// with the watchdog's time `report_limit`.
#pragma once

#include <chrono>

#include "base/log.h"

namespace hoplark::host::host_testing {

// A user-defined service control (128 to 255 are the service's own).
inline constexpr unsigned long kCrashControl = 200;

// Ends the process the way a fail-fast does, past every handler and filter
// (Windows' __fastfail); returns where there is no such thing.
void fail_fast();

// Runs `crash` as described above; the role's exit code if it ever returns.
int crash_as_service(void (*crash)(), const LogSink& log, std::chrono::milliseconds report_limit);

}  // namespace hoplark::host::host_testing
