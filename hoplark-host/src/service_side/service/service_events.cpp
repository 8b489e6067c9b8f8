/*
 * Translates between the service control manager's numbers and the service's own values.
 * `notice_for_control` maps a control and its event type to an optional notice plus the handler's
 * answer code. The report builders turn the service's states into `StatusReport` values while
 * keeping the shared check-point counter: pending reports advance it and the others reset it to
 * zero. `final_report_under_guard` makes sure that an escaping exception still produces a final
 * STOPPED report.
 */
#include "service/service_events.h"

#include <limits>

#include "base/runtime.h"

namespace hoplark::host {

namespace {

constexpr std::uint32_t kNoError = 0;
constexpr std::uint32_t kCallNotImplemented = 120;

constexpr std::uint32_t kControlStop = 1;
constexpr std::uint32_t kControlInterrogate = 4;
constexpr std::uint32_t kControlPowerEvent = 13;
constexpr std::uint32_t kControlSessionChange = 14;
constexpr std::uint32_t kControlPreshutdown = 15;

constexpr std::uint32_t kPowerStatusChange = 10;
constexpr std::uint32_t kResumeAutomatic = 18;
constexpr std::uint32_t kSessionLogon = 5;

}  // namespace

HandlerAnswer notice_for_control(std::uint32_t control, std::uint32_t event_type) {
  switch (control) {
    case kControlStop:
    case kControlPreshutdown:
      return {StopNotice{}, kNoError};
    case kControlPowerEvent:
      // Other power event types are acknowledged without a notice.
      if (event_type == kPowerStatusChange || event_type == kResumeAutomatic) return {PowerNotice{}, kNoError};
      return {std::nullopt, kNoError};
    case kControlSessionChange:
      // Any session change other than a logon gives `logon` false, which the body treats as a
      // console refresh.
      return {SessionNotice{event_type == kSessionLogon}, kNoError};
    case kControlInterrogate:
      return {std::nullopt, kNoError};
    // Unlisted controls get no notice and the not-implemented answer.
    default:
      // A plain shutdown too: the pre-shutdown control has stopped the service by then.
      return {std::nullopt, kCallNotImplemented};
  }
}

StatusReport start_pending_report(std::uint32_t& counter) {
  // The counter is advanced before use, so the first start-pending report carries check point 1,
  // with a 30000 ms hint.
  return {kServiceStartPending, 0, 0, 0, ++counter, 30000};
}

StatusReport preparation_failed_report(std::uint32_t& counter) {
  counter = 0;
  return {kServiceStopped, 0, kErrorServiceSpecific, kStartPreparationFailed, 0, 0};
}

StatusReport running_report(std::uint32_t& counter) {
  counter = 0;
  return {kServiceRunning, kAcceptedControls, 0, 0, 0, 0};
}

StatusReport stop_pending_report(std::uint32_t& counter, std::chrono::milliseconds wait_hint) {
  constexpr auto kMost = std::numeric_limits<std::uint32_t>::max();
  auto ms = wait_hint.count();
  // For example, -5 ms gives 0, 5000 ms gives 5000, and anything at or above the 32-bit maximum
  // gives that maximum.
  std::uint32_t hint = ms <= 0 ? 0 : static_cast<std::uint64_t>(ms) >= kMost ? kMost : static_cast<std::uint32_t>(ms);
  return {kServiceStopPending, 0, 0, 0, ++counter, hint};
}

StatusReport stopped_report(bool failed, std::uint32_t code, std::uint32_t& counter) {
  counter = 0;
  if (!failed) return {kServiceStopped, 0, 0, 0, 0, 0};
  return {kServiceStopped, 0, kErrorServiceSpecific, code, 0, 0};
}

StatusReport final_report_under_guard(const std::function<StatusReport()>& work,
                                      const std::function<void(std::string_view)>& panicked, std::uint32_t& counter) {
  try {
    return work();
  } catch (...) {
    std::string what = current_exception_text();
    try {
      panicked(what);
    } catch (...) {
      // Telling of the panic failed too; the final report still goes out.
    }
  }
  // Reached only after `work` threw; `stopped_report` also resets the counter.
  return stopped_report(true, kServiceBodyPanicked, counter);
}

}  // namespace hoplark::host
