#include <windows.h>

#include "host_testing/crash_service.h"
#include "host_testing/win/service_report.h"
#include "service/win/service_main.h"

namespace hoplark::host::host_testing {

using win::install_service_panic_hook;
using win::set_service_panic_log;

namespace {

SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_crash_now = nullptr;

void report(DWORD state) {
  report_service_state(g_status, state);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  if (code == kCrashControl || code == SERVICE_CONTROL_STOP) {
    // A stop is answered with the crash too: the check never stops the
    // probe by asking, and a crash still leaves nothing running.
    SetEvent(g_crash_now);
    return NO_ERROR;
  }
  return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void (*g_crash)() = nullptr;

void WINAPI service_main(DWORD, LPWSTR*) {
  g_status = RegisterServiceCtrlHandlerExW(L"Hoplark", control, nullptr);
  if (g_status == nullptr) return;
  report(SERVICE_RUNNING);
  WaitForSingleObject(g_crash_now, INFINITE);
  g_crash();
}

}  // namespace

void fail_fast() {
  // What the compiler's __fastfail(code) emits; mingw's headers lack it.
  __asm__ volatile("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT) : "memory");
}

int crash_as_service(void (*crash)(), const LogSink& log, std::chrono::milliseconds report_limit) {
  install_service_panic_hook(report_limit);
  set_service_panic_log(log);
  g_crash = crash;
  g_crash_now = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  static wchar_t name[] = L"Hoplark";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (g_crash_now == nullptr || !StartServiceCtrlDispatcherW(table)) crash();
  return 100;  // the dispatcher returned: the service thread never crashed
}

}  // namespace hoplark::host::host_testing
