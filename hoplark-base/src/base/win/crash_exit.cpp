#include <windows.h>

#include <cstdlib>

#include "base/crash_exit.h"

// mingw-w64's werapi.h names types it never declares and lacks this flag:
// the one call, as kernel32.dll exports it.
extern "C" __declspec(dllimport) HRESULT WINAPI WerSetFlags(DWORD flags);

namespace hoplark::detail {

namespace {

constexpr DWORD kWerFaultReportingNoUi = 0x20;  // WER_FAULT_REPORTING_NO_UI

static_assert(kFailCriticalErrors == SEM_FAILCRITICALERRORS);
static_assert(kNoGpFaultErrorBox == SEM_NOGPFAULTERRORBOX);
static_assert(kNoOpenFileErrorBox == SEM_NOOPENFILEERRORBOX);

}  // namespace

void quiet_crash_reports() {
  // No box that waits for a person, and faults left to Error Reporting even
  // where the parent kept its own from it.
  SetErrorMode(crash_error_mode(GetErrorMode()));
  // Error Reporting then takes every fault the process does not handle (an
  // access violation reaching the unhandled-exception filter, a fail-fast
  // that skips it) and makes its report and its event without the "has
  // stopped working" window, which would hold the process in the session
  // until someone clicks. The process still ends with the fault's own code.
  // Where this is refused, a fault in a signed-in session shows that window.
  (void)WerSetFlags(kWerFaultReportingNoUi);
  // msvcrt's abort() and assert() write their message to the error stream
  // in place of the "Runtime Error!" box of a Windows-subsystem program.
  // msvcrt.dll exports no _set_abort_behavior; its abort() raises SIGABRT,
  // whose handler ends the process with the role's code (without one it
  // would end with 3).
  _set_error_mode(_OUT_TO_STDERR);
}

void end_process_now(int code) {
  // No DLL detach and no atexit work: the crashed process may hold the
  // locks they would take.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  std::_Exit(code);
}

}  // namespace hoplark::detail
