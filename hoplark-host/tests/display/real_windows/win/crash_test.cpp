// On a PC the C runtime is Windows' own msvcrt, whose abort() and failed
// assert() in a Windows-subsystem program wait on a "Runtime Error!" box
// unless told not to; Wine's shows none. So only a PC shows that every
// role's crash ends the process with its code, and the service's crash is
// shown where a box would do most harm: in session 0 under the service
// control manager, where nobody sees it and the manager's restart never
// comes because the process never ends: there the restart is seen to come.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/win/handles.h"
#include "pipes/win/pipe_children.h"
#include "real_windows/win/real_windows.h"
#include "real_windows/win/service_kit.h"
#include "startup/crash_cases.h"
#include "testing/crash_service.h"

namespace hoplark::host::real {
namespace {

using namespace std::chrono_literals;

std::filesystem::path crash_probe(const std::filesystem::path& folder = program_folder()) {
  return folder / L"hoplark_crash_probe.exe";
}

std::wstring widened(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

std::optional<DWORD> process_id(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &size))
    return std::nullopt;
  if (status.dwCurrentState != SERVICE_RUNNING || status.dwProcessId == 0) return std::nullopt;
  return status.dwProcessId;
}

TEST(RealCrashExitTest, EachRoleEndsWithItsCodeAndNoBoxWaits) {
  HOPLARK_SKIP_UNDER_WINE("Wine's C runtime shows no box on a crash (the Windows tests run these cases under Wine)");
  ASSERT_TRUE(std::filesystem::exists(crash_probe())) << "hoplark_crash_probe.exe must lie beside this program";
  auto cases = testing::crash_cases();
  cases.push_back(testing::log_held_case());
  for (const auto& c : cases) {
    std::wstring args;
    for (const auto& a : c.args) args += widened(a) + L" ";
    auto code = win::testing::run_to_end(crash_probe().wstring(), args, 60s);
    ASSERT_TRUE(code) << c.name() << "did not end within a minute: a box waits for a click";
    EXPECT_EQ(*code, static_cast<DWORD>(c.code)) << c.name();
  }
}

TEST(RealCrashExitTest, TheServiceCrashingInSessionZeroEndsAndIsStartedAgain) {
  HOPLARK_SKIP_UNDER_WINE(
      "a Wine service runs in no session 0 of its own, and Wine's service manager misses its process's end");
  const auto folder = folder_to_run_as_system();
  if (!folder) GTEST_SKIP() << folder.error();
  const auto probe = crash_probe(*folder);
  ASSERT_TRUE(std::filesystem::exists(probe)) << "hoplark_crash_probe.exe must lie beside this program";
  struct Kind {
    const char* how;
    DWORD code;
  };
  const Kind kinds[] = {{"abort", 3},
                        {"assert", 3},
                        {"terminate", 3},
                        {"thread", 3},
                        {"log-held", 3},
                        {"access-violation", testing::kAccessViolation},
                        {"fastfail", testing::kFailFast}};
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
    SERVICE_STATUS answer{};
    ASSERT_TRUE(ControlService(service->get(), testing::kCrashControl, &answer))
        << "ControlService failed (" << GetLastError() << ")";
    ASSERT_EQ(WaitForSingleObject(process.get(), 60'000), WAIT_OBJECT_0)
        << "the service's process did not end within a minute: a box waits in session 0";
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, kind.code) << "the crash's exit code";
    auto seen = stop.wait(30s);
    ASSERT_TRUE(seen) << "the service control manager did not see the service stop";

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
