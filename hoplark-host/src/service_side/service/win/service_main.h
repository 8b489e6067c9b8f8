// The --service role under the service control manager: the dispatcher,
// the service main, the set-once control handler, the panic hook and the
// final STOPPED report.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/channel.h"
#include "base/log.h"
#include "service/service_events.h"
#include "service/win/service_events.h"

namespace hoplark::host::win {

// The role's exit code: 0 once the service stopped, 2 when the process was
// not started by the service control manager, 1 on any other failure. The
// one-line message of a failure goes to `err`.
int run_service_dispatcher(void (*err)(std::string_view));

// How long the panic hook may take to tell of a terminate before the
// process is ended without it.
inline constexpr std::chrono::milliseconds kServicePanicReportLimit{5000};

// The service's panic hook: a panic on a runtime worker, and std::terminate
// on any thread, is written to the log given to set_service_panic_log (once
// it is) and to the event log. A terminate then ends the process with the
// crash code; when telling of it has not ended within `report_limit` (a
// thread that holds the log's lock, an event log that blocks), a watchdog
// ends the process with that code instead. Installed once, early in the
// service main.
void install_service_panic_hook(std::chrono::milliseconds report_limit);

// Puts the log the panic hook writes to in its set-once slot.
void set_service_panic_log(const LogSink& log);

// Puts a notice sender in the set-once slot and registers the handler.
std::expected<ServiceStatusHandle, std::string> register_service_control_handler(Sender<ServiceEvent> sender);

// The body between START_PENDING and STOPPED: (failed, service-specific code).
std::pair<bool, std::uint32_t> run_service(const std::filesystem::path& data_folder, const LogSink& log,
                                           ServiceStatusHandle& status, Receiver<ServiceEvent>& events,
                                           Sender<ServiceEvent> sender);

// Sets the restarts after a failure and the pre-shutdown wait; the failure's text.
std::expected<void, std::string> configure_service_recovery();

// The computer's DNS host name, or "PC".
std::string computer_name();

}  // namespace hoplark::host::win
