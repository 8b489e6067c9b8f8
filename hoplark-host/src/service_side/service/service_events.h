// What crosses into the service's main thread: the notices of the control
// handler, the core's start and status changes; and the status reports the
// service makes to the service control manager, as plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// A stop reports once as each of its steps begins, the hint covering that
// step; the hint saturates at the largest 32-bit count.
StatusReport stop_pending_report(std::uint32_t& counter,
                                 std::chrono::milliseconds wait_hint = std::chrono::milliseconds(5000));
// The final report after the body returned (failed, code).
StatusReport stopped_report(bool failed, std::uint32_t code, std::uint32_t& counter);

// Runs the service main's work from START_PENDING to its final report under
// the panic guard, so that the service control manager always hears STOPPED:
// the report the work returns, or, when an exception escapes it, `panicked`
// is told the exception's text and the report is STOPPED with the panic's code.
StatusReport final_report_under_guard(const std::function<StatusReport()>& work,
                                      const std::function<void(std::string_view)>& panicked, std::uint32_t& counter);

}  // namespace hoplark::host
