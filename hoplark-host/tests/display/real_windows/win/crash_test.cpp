// On a PC the C runtime is Windows' own msvcrt, whose abort() and failed
// assert() in a Windows-subsystem program wait on a "Runtime Error!" box
// unless told not to; Wine's shows none. So only a PC shows that every
// role's crash ends the process with its code, and the service's crash is
// shown where a box would do most harm: in session 0 under the service
// control manager, where nobody sees it and the manager's restart never
// comes because the process never ends.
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

std::filesystem::path crash_probe() {
  return program_folder() / L"hoplark_crash_probe.exe";
}

std::wstring widened(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

TEST(RealCrashExitTest, EachRoleEndsWithItsCodeAndNoBoxWaits) {
  HOPLARK_SKIP_UNDER_WINE("Wine's C runtime shows no box on a crash (the Windows tests run these cases under Wine)");
  ASSERT_TRUE(std::filesystem::exists(crash_probe())) << "hoplark_crash_probe.exe must lie beside this program";
  for (const auto& c : testing::crash_cases()) {
    std::string name;
    std::wstring args;
    for (const auto& a : c.args) {
      name += a + " ";
      args += widened(a) + L" ";
    }
    auto code = win::testing::run_to_end(crash_probe().wstring(), args, 60s);
    ASSERT_TRUE(code) << name << "did not end within a minute: a box waits for a click";
    EXPECT_EQ(*code, static_cast<DWORD>(c.code)) << name;
  }
}

TEST(RealCrashExitTest, TheServiceCrashingInSessionZeroEndsWithItsCodeAndIsSeenStopped) {
  HOPLARK_SKIP_UNDER_WINE(
      "a Wine service runs in no session 0 of its own, and Wine's service manager misses its process's end");
  if (auto reason = cannot_run_as_system_here()) GTEST_SKIP() << *reason;
  ASSERT_TRUE(std::filesystem::exists(crash_probe())) << "hoplark_crash_probe.exe must lie beside this program";
  for (const char* how : {"abort", "assert", "terminate", "thread"}) {
    SCOPED_TRACE(how);
    std::optional<TemporaryService> service;
    auto failed = TemporaryService::create(quoted(crash_probe()) + L" " + widened(how) + L" --service", service);
    ASSERT_FALSE(failed) << *failed;
    ASSERT_TRUE(StartServiceW(service->get(), 0, nullptr)) << "StartServiceW failed (" << GetLastError() << ")";
    auto running = wait_for_report(service->get(), SERVICE_NOTIFY_RUNNING | SERVICE_NOTIFY_STOPPED, 30s);
    ASSERT_TRUE(running && running->state == SERVICE_RUNNING) << "the probe never reported running";

    // The probe stays running until it is told to crash, so its process
    // can be opened first and its end seen, however fast.
    SERVICE_STATUS_PROCESS status{};
    DWORD size = 0;
    ASSERT_TRUE(QueryServiceStatusEx(service->get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                     sizeof status, &size));
    hoplark::win::OwnedHandle process(
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId));
    ASSERT_NE(process.get(), nullptr) << "OpenProcess failed (" << GetLastError() << ")";

    SERVICE_STATUS answer{};
    ASSERT_TRUE(ControlService(service->get(), testing::kCrashControl, &answer))
        << "ControlService failed (" << GetLastError() << ")";
    ASSERT_EQ(WaitForSingleObject(process.get(), 60'000), WAIT_OBJECT_0)
        << "the service's process did not end within a minute: a box waits in session 0";
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, 3u) << "the service's crash code";
    // Nothing starts the probe again, so once stopped it stays stopped and
    // asking now and then cannot miss it.
    std::optional<Seen> seen;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
      seen = query(service->get());
      if (seen && seen->state == SERVICE_STOPPED) break;
    }
    ASSERT_TRUE(seen && seen->state == SERVICE_STOPPED) << "the service control manager did not see the service stop";
    std::printf("  %s: exit code %lu, the manager saw it stopped with %lu\n", how, code, seen->exit_code);
  }
}

}  // namespace
}  // namespace hoplark::host::real
