// No service control manager and no service here: the role crashes at once,
// under a hook built like the Windows service's (it tells the log of a
// terminate under the crash report watchdog), so that the watchdog is seen
// at work on this build too.
#include <exception>

#include "base/crash_exit.h"
#include "host_testing/crash_service.h"

namespace hoplark::host::host_testing {

namespace {

const LogSink* g_log = nullptr;

}  // namespace

void fail_fast() {}

int crash_as_service(void (*crash)(), const LogSink& log, std::chrono::milliseconds report_limit) {
  g_log = &log;
  start_crash_report_watchdog(report_limit);
  std::set_terminate([] {
    begin_crash_report();
    (*g_log)("the service's stand-in: terminate was called");
    crash_exit();
  });
  crash();
  return 100;
}

}  // namespace hoplark::host::host_testing
