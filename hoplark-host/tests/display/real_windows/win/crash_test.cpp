// On a PC the C runtime is Windows' own msvcrt, whose abort() and failed
// assert() in a Windows-subsystem program wait on a "Runtime Error!" box
// unless told not to; Wine's shows none. So only a PC shows that every
// role's crash ends the process with its code, and the service's crash is
// shown where a box would do most harm: in session 0 under the service
// control manager, where nobody sees it and the manager's restart never
// comes because the process never ends: there the restart is seen to come.
// A fault (an access violation, a fail-fast) goes to Windows Error
// Reporting, which must make its report without a window: the check is its
// Application Error event naming the probe and the fault, which Wine, with
// no event log, cannot show. A fault is also tried from a parent that holds
// SEM_NOGPFAULTERRORBOX, which keeps Error Reporting away and which a child
// inherits: the probe must take it out again (Wine ignores the error mode,
// so only a PC shows that it does).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/win/handles.h"
#include "base_testing/win/child_program.h"
#include "host_testing/application_error.h"
#include "host_testing/crash_cases.h"
#include "host_testing/crash_service.h"
#include "host_testing/win/pipe_children.h"
#include "host_testing/win/service_report.h"
#include "real_windows/win/event_api.h"
#include "real_windows/win/real_windows.h"
#include "real_windows/win/service_kit.h"

namespace hoplark::host::real {
namespace {

using namespace std::chrono_literals;

std::filesystem::path crash_probe(const std::filesystem::path& folder = program_folder()) {
  return folder / L"hoplark_crash_probe.exe";
}

std::wstring widened(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

// Error Reporting's event for a fault of the process `probe`: the
// Application log's "Application Error" 1000, whose values name the
// process (its id and creation time, which no other process shares) and the
// exception code. It is waited for: Error Reporting writes it on its own
// time, around the process's end.
std::optional<std::string> application_error(const EventApi& api, const host_testing::ProcessIdentity& probe,
                                             std::uint32_t code) {
  const std::wstring select = L"System[Provider[@Name='Application Error'] and (EventID=1000)]";
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(500ms)) {
    for (const auto& xml : application_events_as_xml(api, select, 64)) {
      if (host_testing::fault_report_of(xml) == host_testing::FaultReport{code, probe.id, probe.created}) return xml;
    }
  }
  return std::nullopt;
}

void expect_application_error(const EventApi& api, const host_testing::ProcessIdentity& probe, std::uint32_t code,
                              std::string what) {
  while (!what.empty() && what.back() == ' ') what.pop_back();
  auto event = application_error(api, probe, code);
  EXPECT_TRUE(event) << what << ": no Application Error event (Application log, event 1000) names the probe's "
                     << "process (id " << probe.id << ") and the fault 0x" << std::hex << code
                     << " within a minute: Error Reporting was kept away, or is turned off on this PC "
                     << "(HKLM\\SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting, value Disabled)";
  if (event) std::printf("  %s: Application Error event with the fault 0x%08x\n", what.c_str(), code);
}

std::optional<DWORD> process_id(SC_HANDLE service) {
  auto status = host_testing::service_status(service);
  if (!status || status->dwCurrentState != SERVICE_RUNNING || status->dwProcessId == 0) return std::nullopt;
  return status->dwProcessId;
}

// The error mode a parent holds as it starts the probe, which the probe
// inherits.
struct ParentMode {
  UINT mode;
  const char* name;
};
constexpr ParentMode kClearMode{0, "from a parent with a clear error mode"};
constexpr ParentMode kNoFaultBoxMode{SEM_NOGPFAULTERRORBOX, "from a parent holding SEM_NOGPFAULTERRORBOX"};

// This process's error mode, set for as long as it is held: a child started
// meanwhile inherits it.
class ErrorModeHeld {
 public:
  explicit ErrorModeHeld(UINT mode) : before_(SetErrorMode(mode)) {}
  ~ErrorModeHeld() { SetErrorMode(before_); }
  ErrorModeHeld(const ErrorModeHeld&) = delete;
  ErrorModeHeld& operator=(const ErrorModeHeld&) = delete;

 private:
  UINT before_;
};

TEST(RealCrashExitTest, EachRoleEndsWithItsCodeAndNoBoxWaits) {
  HOPLARK_SKIP_UNDER_WINE("Wine's C runtime shows no box on a crash (the Windows tests run these cases under Wine)");
  ASSERT_TRUE(std::filesystem::exists(crash_probe())) << "hoplark_crash_probe.exe must lie beside this program";
  auto api = EventApi::load();
  ASSERT_TRUE(api) << "wevtapi.dll lacks the event log API";
  auto cases = host_testing::crash_cases();
  cases.push_back(host_testing::log_held_case());
  for (const auto& c : cases) {
    std::wstring args;
    for (const auto& a : c.args) args += widened(a) + L" ";
    // A fault reaches Error Reporting whatever error mode the probe's parent
    // held. Each run's event names its process, so none is taken for
    // another's.
    std::vector<ParentMode> parents = {kClearMode};
    if (c.end == host_testing::CrashEnd::Fault) parents.push_back(kNoFaultBoxMode);
    for (const auto& parent : parents) {
      const std::string what = c.name() + parent.name;
      host_testing::ProcessIdentity probe;
      std::optional<DWORD> code;
      {
        ErrorModeHeld held(parent.mode);
        auto child = hoplark::base_testing::ChildProgram::start({.program = crash_probe(), .arguments = args});
        ASSERT_TRUE(child) << what << " did not start (" << child.error() << ")";
        probe = host_testing::identity_of(child->process());
        code = child->wait(60s);
      }
      ASSERT_TRUE(code) << what << " did not end within a minute: a box waits for a click";
      EXPECT_EQ(*code, static_cast<DWORD>(c.code)) << what;
      if (c.end == host_testing::CrashEnd::Fault) expect_application_error(*api, probe, c.code, what);
    }
  }
}

TEST(RealCrashExitTest, TheServiceCrashingInSessionZeroEndsAndIsStartedAgain) {
  HOPLARK_SKIP_UNDER_WINE(
      "a Wine service runs in no session 0 of its own, and Wine's service manager misses its process's end");
  const auto folder = folder_to_run_as_system();
  if (!folder) GTEST_SKIP() << folder.error();
  const auto probe = crash_probe(*folder);
  ASSERT_TRUE(std::filesystem::exists(probe)) << "hoplark_crash_probe.exe must lie beside this program";
  auto api = EventApi::load();
  ASSERT_TRUE(api) << "wevtapi.dll lacks the event log API";
  struct Kind {
    const char* how;
    DWORD code;
    bool fault;  // ended by the system, through Error Reporting
  };
  const Kind kinds[] = {{"abort", 3, false},
                        {"assert", 3, false},
                        {"terminate", 3, false},
                        {"thread", 3, false},
                        {"log-held", 3, false},
                        {"access-violation", host_testing::kAccessViolation, true},
                        {"fastfail", host_testing::kFailFast, true}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.how);
    std::optional<TemporaryService> service;
    auto failed = TemporaryService::create(quoted(probe) + L" " + widened(kind.how) + L" --service", service);
    ASSERT_FALSE(failed) << *failed;
    // As the installed service is set up: the manager starts it again after
    // a crash, which it does only once the crashed process has ended.
    failed = service->restart_after_crash(1s);
    ASSERT_FALSE(failed) << *failed;
    ASSERT_TRUE(StartServiceW(service->get(), 0, nullptr)) << "StartServiceW failed (" << GetLastError() << ")";
    auto running = wait_for_report(*service, SERVICE_NOTIFY_RUNNING | SERVICE_NOTIFY_STOPPED, 30s);
    ASSERT_TRUE(running && running->state == SERVICE_RUNNING) << "the probe never reported running";

    // The probe stays running until it is told to crash, so its process
    // can be opened first and its end seen, however fast.
    auto first = process_id(service->get());
    ASSERT_TRUE(first) << "the probe's process id could not be read";
    hoplark::win::OwnedHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *first));
    ASSERT_NE(process.get(), nullptr) << "OpenProcess failed (" << GetLastError() << ")";

    // Asked before the crash: the stop is seen even when the restart
    // follows at once.
    ReportWatch stop(*service, SERVICE_NOTIFY_STOPPED);
    const auto probe = host_testing::identity_of(process.get());
    SERVICE_STATUS answer{};
    ASSERT_TRUE(ControlService(service->get(), host_testing::kCrashControl, &answer))
        << "ControlService failed (" << GetLastError() << ")";
    ASSERT_EQ(WaitForSingleObject(process.get(), 60'000), WAIT_OBJECT_0)
        << "the service's process did not end within a minute: a box waits in session 0";
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, kind.code) << "the crash's exit code";
    auto seen = stop.wait(30s);
    ASSERT_TRUE(seen) << "the service control manager did not see the service stop";
    if (kind.fault) expect_application_error(*api, probe, kind.code, std::string(kind.how) + " in session 0");

    // Started again by the manager: running in a process of its own.
    std::optional<DWORD> again;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
      again = process_id(service->get());
      if (again && *again != *first) break;
    }
    ASSERT_TRUE(again && *again != *first) << "the service control manager did not start the service again";
    std::printf("  %s: exit code 0x%lx, seen stopped, started again as process %lu (was %lu)\n", kind.how, code,
                static_cast<unsigned long>(*again), static_cast<unsigned long>(*first));
  }
}

}  // namespace
}  // namespace hoplark::host::real
