// The service as Windows runs it: Hoplark.exe --service installed as
// LocalSystem, started, taking phones, stopped through its checkpoints,
// deleted and its data folder cleared by the uninstall clean-up; and the
// helper launch through the token path, made by this
// program registered for a moment under the service's name (the helper
// talks only to the running service "Hoplark"). Both need an administrator.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base_testing/files.h"
#include "real_windows/win/real_windows.h"
#include "real_windows/win/service_kit.h"
#include "real_windows/win/service_probe.h"

namespace hoplark::host::real {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoSystemService = "no service runs as LocalSystem, and no token moves to another session";

TEST(RealServiceTest, TheServiceRunsAsLocalSystemAndStopsThroughItsCheckpoints) {
  HOPLARK_SKIP_UNDER_WINE(kNoSystemService);
  const auto folder = folder_to_run_as_system();
  if (!folder) GTEST_SKIP() << folder.error();
  const auto exe = *folder / L"Hoplark.exe";
  ASSERT_TRUE(std::filesystem::exists(exe)) << "Hoplark.exe must lie beside this program";

  std::optional<TemporaryService> service;
  auto failed = TemporaryService::create(quoted(exe) + L" --service", service);
  ASSERT_FALSE(failed) << *failed;
  ASSERT_TRUE(StartServiceW(service->get(), 0, nullptr)) << "StartServiceW failed (" << GetLastError() << ")";
  auto started = wait_for_report(*service, SERVICE_NOTIFY_RUNNING | SERVICE_NOTIFY_STOPPED, 60s);
  ASSERT_TRUE(started) << "the service reported neither running nor stopped within 60 s";
  ASSERT_EQ(started->state, static_cast<DWORD>(SERVICE_RUNNING))
      << "the service did not run: exit code " << started->exit_code << ", service-specific code "
      << started->service_code << " (see ProgramData\\Hoplark\\logs\\service.log and the event log)";

  // The service's log says when its core took phones: its keys were read and
  // its link bound.
  const bool taking = wait_until_taking_phones();
  const auto log = service_log_path();
  std::printf("  service.log:\n%s\n", hoplark::base_testing::read_text_file(log).c_str());
  EXPECT_TRUE(taking) << "the service's core never took phones";

  // The stop's first report is asked for before the stop is sent: a stop
  // that ends faster than polling could look is still seen.
  ReportWatch pending_watch(*service, SERVICE_NOTIFY_STOP_PENDING | SERVICE_NOTIFY_STOPPED);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service->get(), SERVICE_CONTROL_STOP, &status))
      << "ControlService(STOP) failed (" << GetLastError() << ")";
  auto pending = pending_watch.wait(30s);
  ASSERT_TRUE(pending) << "the service reported neither STOP_PENDING nor STOPPED within 30 s";
  std::printf("  first stop report: state %lu, checkpoint %lu\n", static_cast<unsigned long>(pending->state),
              static_cast<unsigned long>(pending->checkpoint));
  EXPECT_EQ(pending->state, static_cast<DWORD>(SERVICE_STOP_PENDING)) << "the service stopped without STOP_PENDING";
  EXPECT_GE(pending->checkpoint, 1u) << "the STOP_PENDING report had no checkpoint";
  auto stopped = wait_for_report(*service, SERVICE_NOTIFY_STOPPED, 30s);
  ASSERT_TRUE(stopped) << "the service did not stop within 30 s";
  EXPECT_EQ(stopped->exit_code, 0u);
  EXPECT_NE(hoplark::base_testing::read_text_file(log).find("stopped"), std::string::npos);
  service.reset();

  // The service's folder, which only SYSTEM may remove, goes the way the
  // uninstaller removes it.
  auto forgot = run_probe_service(*folder, kForgetProbeArgument, L"forget-everything-probe.txt");
  ASSERT_TRUE(forgot) << forgot.error();
  EXPECT_NE(forgot->find("forget exit: 0\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(log.parent_path().parent_path()));  // ProgramData\Hoplark
}

TEST(RealServiceTest, AHelperStartsInTheConsoleSessionAndEndsOverItsPipe) {
  HOPLARK_SKIP_UNDER_WINE(kNoSystemService);
  const auto folder = folder_to_run_as_system();
  if (!folder) GTEST_SKIP() << folder.error();
  ASSERT_TRUE(std::filesystem::exists(*folder / L"Hoplark.exe")) << "Hoplark.exe must lie beside this program";
  auto probed = run_probe_service(*folder, kHelperProbeArgument, L"helper-launch-probe.txt");
  ASSERT_TRUE(probed) << probed.error();
  const std::string& said = *probed;
  EXPECT_NE(said.find("system: yes"), std::string::npos);
  DWORD console = WTSGetActiveConsoleSessionId();
  EXPECT_NE(said.find("helper session: " + std::to_string(console)), std::string::npos)
      << "the helper did not start in the console session";
  EXPECT_NE(said.find("stop sent: yes"), std::string::npos);
  // 0: the helper opened its pipe, took the service for its other end and
  // ended when told to.
  EXPECT_NE(said.find("helper exit: 0\n"), std::string::npos);
}

}  // namespace
}  // namespace hoplark::host::real
