/*
 * Writes entries to the Windows event log and reports service status to the service control
 * manager. Each event registers and deregisters its own source, so no handle is kept between
 * calls. A status report fills a SERVICE_STATUS for an own-process service from a StatusReport.
 */
#include "service/win/service_events.h"

#include "base/win/handles.h"

namespace hoplark::host::win {

bool report_event(EventKind kind, const std::string& text) {
  HANDLE source = RegisterEventSourceW(nullptr, L"Hoplark");
  if (source == nullptr) return false;
  std::wstring wide = hoplark::win::wide_of(text);
  LPCWSTR strings[] = {wide.c_str()};
  WORD type = kind == EventKind::Error ? EVENTLOG_ERROR_TYPE : EVENTLOG_WARNING_TYPE;
  DWORD id = kind == EventKind::Error ? 1 : 2;
  // One insertion string, no category, no user SID and no raw data.
  BOOL written = ReportEventW(source, type, 0, id, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
  return written != FALSE;
}

void ServiceStatusHandle::report(const StatusReport& r) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = r.state;
  status.dwControlsAccepted = r.controls_accepted;
  status.dwWin32ExitCode = r.win32_exit_code;
  status.dwServiceSpecificExitCode = r.specific_exit_code;
  status.dwCheckPoint = r.check_point;
  status.dwWaitHint = r.wait_hint_ms;
  (void)SetServiceStatus(handle_, &status);
}

}  // namespace hoplark::host::win
