// The crash probe's service role. Started by the service control manager,
// the probe is a service "Hoplark" that reports RUNNING and crashes on its
// service thread once it is sent kCrashControl, so a check on a PC sees a
// crash end a process in session 0 that the manager started and watches.
// Started any other way, it crashes at once like the other roles.
#pragma once

namespace hoplark::host::testing {

// A user-defined service control (128 to 255 are the service's own).
inline constexpr unsigned long kCrashControl = 200;

// Runs `crash` as described above; the role's exit code if it ever returns.
int crash_as_service(void (*crash)());

}  // namespace hoplark::host::testing
