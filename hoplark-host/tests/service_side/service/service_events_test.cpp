/*
 * Tests the pure helpers that turn service control codes into notices and build the status
 * reports, in the order a service main uses them. shown() flattens a HandlerAnswer into its code
 * and the kind of notice, so each case reads as a single string. A checkpoint counter is passed by
 * reference through every report: the pending reports advance it and the others reset it.
 * final_report_under_guard wraps the main's work so that it always ends in a stopped report, even
 * when the work or the panic reporter throws.
 */
#include "service/service_events.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hoplark::host {
namespace {

std::string shown(const HandlerAnswer& a) {
  std::string s = std::to_string(a.code) + " ";
  // The SessionNotice branch is the fallback, so any notice that is neither a stop nor a power
  // notice is read as a session notice here.
  if (!a.notice) return s + "none";
  if (std::holds_alternative<StopNotice>(*a.notice)) return s + "stop";
  if (std::holds_alternative<PowerNotice>(*a.notice)) return s + "power";
  return s + (std::get<SessionNotice>(*a.notice).logon ? "session logon" : "session");
}

TEST(ServiceEventsTest, ControlsBecomeNotices) {
  struct Case {
    std::uint32_t control, event;
    std::string expected;
  };
  // Accepted controls answer 0, whether or not they raise a notice, while shutdown, pause,
  // continue and user-defined codes answer 120. Only some power and session events raise a notice.
  const std::vector<Case> cases = {
      {1, 0, "0 stop"},            // stop
      {15, 7, "0 stop"},           // pre-shutdown
      {13, 10, "0 power"},         // power status change
      {13, 18, "0 power"},         // automatic resume
      {13, 7, "0 none"},           // resume suspend: nothing
      {13, 4, "0 none"},           // suspend: nothing
      {14, 5, "0 session logon"},  // logon
      {14, 6, "0 session"},        // logoff
      {14, 7, "0 session"},        // lock
      {4, 0, "0 none"},            // interrogate
      {5, 0, "120 none"},          // shutdown
      {2, 0, "120 none"},          // pause
      {3, 0, "120 none"},          // continue
      {128, 0, "120 none"},        // user-defined
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(notice_for_control(c.control, c.event)), c.expected) << c.control << "/" << c.event;
}

TEST(ServiceEventsTest, ReportsInTheirOrderOfUse) {
  std::uint32_t counter = 0;
  // The start-pending report sets the counter to 1, and the running report resets it to 0.
  EXPECT_EQ(start_pending_report(counter), (StatusReport{2, 0, 0, 0, 1, 30000}));
  EXPECT_EQ(running_report(counter), (StatusReport{4, 0x1C1, 0, 0, 0, 0}));
  EXPECT_EQ(counter, 0u);
  EXPECT_EQ(stop_pending_report(counter), (StatusReport{3, 0, 0, 0, 1, 5000}));
  // Every later step of the stop moves the check point on, with its own hint.
  EXPECT_EQ(stop_pending_report(counter, std::chrono::milliseconds(12000)), (StatusReport{3, 0, 0, 0, 2, 12000}));
  // 24×365 hours is 31,536,000,000 ms, which does not fit in 32 bits, so the hint clamps to
  // 0xFFFFFFFF.
  EXPECT_EQ(stop_pending_report(counter, std::chrono::hours(24 * 365)), (StatusReport{3, 0, 0, 0, 3, 0xFFFFFFFF}));
  EXPECT_EQ(stopped_report(false, 2, counter), (StatusReport{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(counter, 0u);
  // A failed body and a panicked one differ only in the fourth field, 2 against 3. A failed
  // preparation gives 1 in that field.
  EXPECT_EQ(stopped_report(true, kServiceBodyFailed, counter), (StatusReport{1, 0, 1066, 2, 0, 0}));
  EXPECT_EQ(stopped_report(true, kServiceBodyPanicked, counter), (StatusReport{1, 0, 1066, 3, 0, 0}));
  (void)start_pending_report(counter);
  EXPECT_EQ(preparation_failed_report(counter), (StatusReport{1, 0, 1066, 1, 0, 0}));
}

// Whatever the service main's work does, the last report is STOPPED: its own
// report when it returns one, the panic's code when an exception escapes.
TEST(ServiceEventsTest, TheGuardEndsEveryWorkInAStoppedReport) {
  struct Case {
    const char* name;
    std::function<StatusReport(std::uint32_t&)> work;
    StatusReport report;
    std::string panic;
  } cases[] = {
      {"returns", [](std::uint32_t& c) { return stopped_report(false, 0, c); }, {1, 0, 0, 0, 0, 0}, ""},
      {"preparation failed", [](std::uint32_t& c) { return preparation_failed_report(c); }, {1, 0, 1066, 1, 0, 0}, ""},
      {"throws during the stop",
       [](std::uint32_t& c) -> StatusReport {
         (void)stop_pending_report(c);
         throw std::runtime_error("the folder check went wrong");
       },
       {1, 0, 1066, 3, 0, 0},
       "the folder check went wrong"},
      {"throws anything",
       [](std::uint32_t&) -> StatusReport { throw 7; },
       {1, 0, 1066, 3, 0, 0},
       "an unknown exception"},
  };
  // Each case starts from a pending counter of 1 and must still end with the counter at 0.
  for (auto& c : cases) {
    std::uint32_t counter = 0;
    (void)start_pending_report(counter);
    std::vector<std::string> told;
    auto report = final_report_under_guard([&] { return c.work(counter); },
                                           [&](std::string_view what) { told.emplace_back(what); }, counter);
    EXPECT_EQ(report, c.report) << c.name;
    EXPECT_EQ(counter, 0u) << c.name;
    // The panic text is the exception's what(), or "an unknown exception" for anything else
    // thrown. Work that returns normally tells nothing.
    EXPECT_EQ(told, c.panic.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.panic}) << c.name;
  }
}

TEST(ServiceEventsTest, APanicThatCannotBeToldStillEndsStopped) {
  // Even when the reporter throws and the counter starts at 1, the guard still returns the
  // panicked stopped report.
  std::uint32_t counter = 1;
  auto report = final_report_under_guard([]() -> StatusReport { throw std::runtime_error("first"); },
                                         [](std::string_view) { throw std::runtime_error("second"); }, counter);
  EXPECT_EQ(report, (StatusReport{1, 0, 1066, 3, 0, 0}));
}

}  // namespace
}  // namespace hoplark::host
