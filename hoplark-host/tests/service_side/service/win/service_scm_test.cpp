// Hoplark.exe --service registered with Wine's service control manager:
// started, it reports its start and either stops at once with the start
// preparation's code (Wine cannot make a folder owned by SYSTEM unless it
// runs as SYSTEM) or runs, is stopped and reports STOPPED with 0.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base_testing/files.h"
#include "control/win/service_queries.h"
#include "files/win/folders.h"
#include "host_testing/win/pipe_children.h"
#include "host_testing/win/service_report.h"

namespace hoplark::host::win {
namespace {

using namespace std::chrono_literals;

SERVICE_STATUS_PROCESS query(SC_HANDLE service) {
  return host::host_testing::service_status(service).value_or(SERVICE_STATUS_PROCESS{});
}

// Polls the service's state until `done` holds or a minute passes.
template <class F>
SERVICE_STATUS_PROCESS wait_state(SC_HANDLE service, F done) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto status = query(service);
    if (done(status.dwCurrentState) || std::chrono::steady_clock::now() > deadline) return status;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(ServiceUnderScm, StartsReportsAndStops) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_NE(manager.get(), nullptr);
  if (SC_HANDLE old = OpenServiceW(manager.get(), L"Hoplark", SERVICE_ALL_ACCESS)) {
    SERVICE_STATUS ignored{};
    ControlService(old, SERVICE_CONTROL_STOP, &ignored);
    DeleteService(old);
    CloseServiceHandle(old);
  }
  std::wstring command = L"\"" + host_testing::sibling(L"Hoplark.exe") + L"\" --service";
  ServiceHandle service(CreateServiceW(manager.get(), L"Hoplark", L"Hoplark", SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_NE(service.get(), nullptr) << GetLastError();
  struct Cleanup {
    SC_HANDLE s;
    ~Cleanup() { DeleteService(s); }
  } cleanup{service.get()};

  if (!StartServiceW(service.get(), 0, nullptr)) {
    // Wine's manager reads the service's state once woken by its first
    // report; on a loaded machine the stop that follows at once may already
    // have landed, and the start is then called a timeout (1053). The stop's
    // recorded codes tell that from a service that never answered.
    const DWORD error = GetLastError();
    auto now = query(service.get());
    ASSERT_TRUE(error == ERROR_SERVICE_REQUEST_TIMEOUT && now.dwCurrentState == SERVICE_STOPPED &&
                now.dwWin32ExitCode == 1066u)
        << "StartServiceW failed (" << error << "), state " << now.dwCurrentState << ", exit code "
        << now.dwWin32ExitCode;
  }
  auto status = wait_state(service.get(), [](DWORD s) { return s == SERVICE_RUNNING || s == SERVICE_STOPPED; });
  auto data = program_data_dir();
  ASSERT_TRUE(data);
  if (status.dwCurrentState == SERVICE_STOPPED) {
    // The start preparation failed: only the folder's safety can fail it.
    EXPECT_EQ(status.dwWin32ExitCode, 1066u);
    EXPECT_EQ(status.dwServiceSpecificExitCode, 1u);
    GTEST_SKIP() << "the service's folder could not be made safe here (not SYSTEM): it stopped with 1066/1";
  }
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(status.dwControlsAccepted, 0x1C1u);
  EXPECT_NE(status.dwProcessId, 0u);

  SERVICE_STATUS stopping{};
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &stopping)) << GetLastError();
  status = wait_state(service.get(), [](DWORD s) { return s == SERVICE_STOPPED; });
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  auto log = hoplark::base_testing::read_text_file(*data / "logs" / "service.log");
  EXPECT_NE(log.find("Hoplark 0.1.0 service starting"), std::string::npos) << log;
  EXPECT_NE(log.find(" stopping\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" stopped\n"), std::string::npos) << log;
  if (status.dwWin32ExitCode == 1066) {
    // The core could not start here (its key store or link): the log says why.
    EXPECT_EQ(status.dwServiceSpecificExitCode, 2u) << log;
    EXPECT_NE(log.find("Hoplark's service could not start: "), std::string::npos) << log;
  } else {
    EXPECT_EQ(status.dwWin32ExitCode, 0u) << log;
  }
}

}  // namespace
}  // namespace hoplark::host::win
