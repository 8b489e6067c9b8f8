// The service's words to Windows: status reports to the service control
// manager and entries in the event log under the source "Hoplark".
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "service/service_events.h"

namespace hoplark::host::win {

enum class EventKind { Error, Warning };

// Writes one event (id 1 for an error, 2 for a warning); whether it was written.
bool report_event(EventKind kind, const std::string& text);

// The status handle of the running service and its check-point counter;
// used by the service main thread alone.
class ServiceStatusHandle {
 public:
  explicit ServiceStatusHandle(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}
  // A failed report is ignored.
  void report(const StatusReport& report);
  std::uint32_t& counter() { return counter_; }

 private:
  SERVICE_STATUS_HANDLE handle_;
  std::uint32_t counter_ = 0;
};

}  // namespace hoplark::host::win
