// What the test programs that stand in for a service tell the service
// control manager (a process of its own, taking a stop only while running),
// and what a test asks it of a service.
#pragma once

#include <windows.h>

#include <optional>

namespace hoplark::host::host_testing {

inline void report_service_state(SERVICE_STATUS_HANDLE handle, DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(handle, &status);
}

// The service's state, its process and how it ended; none when the manager
// cannot be asked.
inline std::optional<SERVICE_STATUS_PROCESS> service_status(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &size))
    return std::nullopt;
  return status;
}

}  // namespace hoplark::host::host_testing
