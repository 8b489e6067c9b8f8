#include <windows.h>

#include "testing/crash_service.h"
#include "testing/win/service_report.h"

namespace hoplark::host::testing {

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

int crash_as_service(void (*crash)()) {
  g_crash = crash;
  g_crash_now = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  static wchar_t name[] = L"Hoplark";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (g_crash_now == nullptr || !StartServiceCtrlDispatcherW(table)) crash();
  return 100;  // the dispatcher returned: the service thread never crashed
}

}  // namespace hoplark::host::testing
