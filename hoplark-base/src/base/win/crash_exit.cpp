#include <windows.h>

#include <cstdlib>

#include "base/crash_exit.h"

#ifndef _WRITE_ABORT_MSG
#define _WRITE_ABORT_MSG 0x1
#endif
#ifndef _CALL_REPORTFAULT
#define _CALL_REPORTFAULT 0x2
#endif

namespace hoplark::detail {

void quiet_crash_reports() {
  // No "Windows Error Reporting" or critical-error box for a fault; a fault
  // ends the process with its exception code.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // msvcrt's abort() and assert() write their message to the error stream
  // in place of the "Runtime Error!" box of a Windows-subsystem program.
  _set_error_mode(_OUT_TO_STDERR);
  // Newer msvcrt.dll builds also write an abort message and call the fault
  // report on their own unless told not to; older ones lack the switch.
  using AbortBehavior = unsigned int(__cdecl*)(unsigned int, unsigned int);
  if (HMODULE crt = GetModuleHandleW(L"msvcrt.dll")) {
    if (auto set = reinterpret_cast<AbortBehavior>(reinterpret_cast<void*>(GetProcAddress(crt, "_set_abort_behavior"))))
      set(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
  }
}

void end_process_now(int code) {
  // No DLL detach and no atexit work: the crashed process may hold the
  // locks they would take.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  std::_Exit(code);
}

}  // namespace hoplark::detail
