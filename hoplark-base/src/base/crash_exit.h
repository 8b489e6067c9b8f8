// How a crash ends the process: at once, with the exit code the running
// role gives a crash, and without anything that waits for a person. The C
// runtime of a Windows-subsystem program answers abort() and a failed
// assert() with a modal message box; in the service that box sits unseen
// in session 0 and the process never ends, so the service control manager
// never restarts it, and in the helper it shows on the screen the phone
// watches. Crashes here are abort() (also from the libraries we link),
// a failed assert(), std::terminate and the panic hooks that end with it.
// A fault the system sees first (an access violation, a fail-fast) is left
// to the system: the process ends with the fault's own code, and on Windows
// Error Reporting makes its report without any window and writes its
// Application Error event, which names the program, the faulting module and
// the place.
#pragma once

#include <chrono>
#include <cstdint>

namespace hoplark {

// Makes every crash path end the process with `code`: the terminate
// handler, the handler of the abort signal, and (on Windows) the C
// runtime's and the system's error boxes turned off. Called once a role is
// known, on the main thread, before the role starts any thread.
void install_crash_exit(int code);

// Ends the process now with the code given to install_crash_exit (1 when it
// was never called). For the panic hooks that have told what happened.
[[noreturn]] void crash_exit();

// A hook that tells of a crash before crash_exit (the service writes to its
// log and to the event log) may never get to the end: the crash can come
// while a thread holds the log's lock, or the event log can block, and a
// process that never ends is never restarted. This starts a thread that
// sleeps until begin_crash_report() and then, once `limit` has passed, ends
// the process with the crash code. Started with the hook, before the crash
// can come: a thread started during the crash could wait for the loader's
// lock that the crashing thread holds. At most one watchdog per process.
void start_crash_report_watchdog(std::chrono::milliseconds limit);

// Called by a hook as it starts telling of a crash: the watchdog's time
// runs from here. Does nothing without a watchdog; only the first call
// counts.
void begin_crash_report();

// For the crash probe: `witness` is called with the code right before one
// of the paths above ends the process, so that a test can tell that end
// from the C runtime's own (msvcrt's abort() also ends with 3). It must be
// safe in a signal handler and on any thread.
void set_crash_exit_witness(void (*witness)(int code));

namespace detail {
// The platform's halves.
void quiet_crash_reports();
[[noreturn]] void end_process_now(int code);

// Windows' error mode flags (SetErrorMode), by their values.
inline constexpr std::uint32_t kFailCriticalErrors = 0x0001;  // SEM_FAILCRITICALERRORS
inline constexpr std::uint32_t kNoGpFaultErrorBox = 0x0002;   // SEM_NOGPFAULTERRORBOX
inline constexpr std::uint32_t kNoOpenFileErrorBox = 0x8000;  // SEM_NOOPENFILEERRORBOX

// The error mode to run with, given the one the process inherited from its
// parent: no critical-error or missing-file box, and Windows Error Reporting
// allowed to see a fault even where the parent kept it away.
std::uint32_t crash_error_mode(std::uint32_t inherited);
}  // namespace detail

}  // namespace hoplark
