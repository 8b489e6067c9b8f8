#include <windows.h>

#include <cstdlib>

#include "base/crash_exit.h"

// mingw-w64's werapi.h names types it never declares and lacks this flag:
// the one call, as kernel32.dll exports it.
extern "C" __declspec(dllimport) HRESULT WINAPI WerSetFlags(DWORD flags);

namespace hoplark::detail {

namespace {

constexpr DWORD kWerFaultReportingNoUi = 0x20;  // WER_FAULT_REPORTING_NO_UI

}  // namespace

void quiet_crash_reports() {
  // No "Windows Error Reporting" or critical-error box for a fault that
  // reaches the unhandled-exception filter; it ends the process with its
  // exception code.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // A fail-fast (__fastfail, heap corruption the system heap finds, a
  // security check inside a system DLL) skips that filter and goes to Error
  // Reporting directly, which would show "has stopped working" in the
  // session and hold the process until someone clicks. The report is still
  // queued, without the window. Best effort: without it nothing else changes.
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
