// What the test programs that stand in for a service tell the service
// control manager: a process of its own, taking a stop only while running.
#pragma once

#include <windows.h>

namespace hoplark::host::testing {

inline void report_service_state(SERVICE_STATUS_HANDLE handle, DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(handle, &status);
}

}  // namespace hoplark::host::testing
