// What crosses into the service's main thread: the notices of the control
// handler, the core's start and status changes; and the status reports the
// service makes to the service control manager, as plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace hoplark::host {

struct StopNotice {};
struct SessionNotice {
  bool logon = false;
};
struct PowerNotice {};
using ServiceNotice = std::variant<StopNotice, SessionNotice, PowerNotice>;

// A notice and what the control handler answers the service control manager.
struct HandlerAnswer {
  std::optional<ServiceNotice> notice;
  std::uint32_t code = 0;  // NO_ERROR or ERROR_CALL_NOT_IMPLEMENTED
};

// The control handler's table: control and event type to notice and answer.
HandlerAnswer notice_for_control(std::uint32_t control, std::uint32_t event_type);

// The running core as the service's main thread sees it; the control code's
// view of it, the status watch and the stop stay behind this interface.
class StartedCore;

struct CoreStartedEvent {
  std::shared_ptr<StartedCore> core;  // set when the core takes phones
  std::string error;                  // else the start error with its causes
};
struct StatusChangedEvent {};
using ServiceEvent = std::variant<ServiceNotice, CoreStartedEvent, StatusChangedEvent>;

// One SERVICE_STATUS as the service reports it (service type own process).
struct StatusReport {
  std::uint32_t state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint_ms = 0;
  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
// Stop, power events, session changes and pre-shutdown.
inline constexpr std::uint32_t kAcceptedControls = 0x1C1;
inline constexpr std::uint32_t kErrorServiceSpecific = 1066;

// Service-specific exit codes.
inline constexpr std::uint32_t kStartPreparationFailed = 1;
inline constexpr std::uint32_t kServiceBodyFailed = 2;
inline constexpr std::uint32_t kServiceBodyPanicked = 3;

// The reports in their order of use. `counter` is the check-point counter,
// which the pending reports advance and the others reset.
StatusReport start_pending_report(std::uint32_t& counter);
StatusReport preparation_failed_report(std::uint32_t& counter);
StatusReport running_report(std::uint32_t& counter);
StatusReport stop_pending_report(std::uint32_t& counter);
// The final report after the body returned (failed, code).
StatusReport stopped_report(bool failed, std::uint32_t code, std::uint32_t& counter);

}  // namespace hoplark::host
