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
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "real_windows/win/real_windows.h"
#include "real_windows/win/service_probe.h"

namespace hoplark::host::real {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoSystemService = "no service runs as LocalSystem, and no token moves to another session";

// The service control manager's view of one service state.
struct Seen {
  DWORD state = 0;
  DWORD checkpoint = 0;
  DWORD exit_code = 0;
  DWORD service_code = 0;
};

class ScmHandle {
 public:
  explicit ScmHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScmHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  ScmHandle(const ScmHandle&) = delete;
  ScmHandle& operator=(const ScmHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

std::optional<Seen> query(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &size))
    return std::nullopt;
  return Seen{status.dwCurrentState, status.dwCheckPoint, status.dwWin32ExitCode, status.dwServiceSpecificExitCode};
}

// Every state the service passes through until `until` or the limit.
std::vector<Seen> follow(SC_HANDLE service, DWORD until, std::chrono::seconds limit) {
  std::vector<Seen> seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = query(service);
    if (!now) break;
    if (seen.empty() || seen.back().state != now->state || seen.back().checkpoint != now->checkpoint)
      seen.push_back(*now);
    if (now->state == until || now->state == SERVICE_STOPPED) break;
    std::this_thread::sleep_for(20ms);
  }
  return seen;
}

// A service "Hoplark" made for one check and deleted afterwards (stopped
// first when it still runs).
class TemporaryService {
 public:
  static std::optional<std::string> create(const std::wstring& command_line, std::optional<TemporaryService>& out) {
    ScmHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (manager.get() == nullptr) return "OpenSCManagerW failed (" + std::to_string(GetLastError()) + ")";
    SC_HANDLE service = CreateServiceW(manager.get(), L"Hoplark", L"Hoplark", SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) return "CreateServiceW failed (" + std::to_string(GetLastError()) + ")";
    out.emplace(service);
    return std::nullopt;
  }
  explicit TemporaryService(SC_HANDLE service) : service_(service) {}
  ~TemporaryService() {
    if (auto now = query(service_.get()); now && now->state != SERVICE_STOPPED) {
      SERVICE_STATUS status{};
      ControlService(service_.get(), SERVICE_CONTROL_STOP, &status);
      follow(service_.get(), SERVICE_STOPPED, 30s);
    }
    DeleteService(service_.get());
  }
  SC_HANDLE get() const { return service_.get(); }

 private:
  ScmHandle service_;
};

bool hoplark_service_exists() {
  ScmHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScmHandle service(manager.get() != nullptr ? OpenServiceW(manager.get(), L"Hoplark", SERVICE_QUERY_STATUS) : nullptr);
  return service.get() != nullptr;
}

std::wstring quoted(const std::filesystem::path& path) {
  return L"\"" + path.wstring() + L"\"";
}

// The preconditions of both checks; a reason to skip.
std::optional<std::string> cannot_run_here() {
  if (!running_elevated()) return "not elevated: run it from a console started as administrator";
  if (hoplark_service_exists()) return "a Hoplark service is installed on this PC: uninstall Hoplark first";
  return std::nullopt;
}

std::string text_of(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream all;
  all << file.rdbuf();
  return all.str();
}

// Registers this program as the service with a probe's `argument`, runs it
// to its end and gives what it wrote; the failure's text otherwise.
std::expected<std::string, std::string> run_probe_service(const wchar_t* argument, const wchar_t* file_name) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const auto result = program_folder() / file_name;
  std::filesystem::remove(result);
  std::optional<TemporaryService> service;
  if (auto failed = TemporaryService::create(quoted(self) + L" " + argument + L" " + quoted(result), service))
    return std::unexpected(*failed);
  if (!StartServiceW(service->get(), 0, nullptr))
    return std::unexpected("StartServiceW failed (" + std::to_string(GetLastError()) + ")");
  auto seen = follow(service->get(), SERVICE_STOPPED, 90s);
  if (seen.empty() || seen.back().state != SERVICE_STOPPED) return std::unexpected("the probe did not end");
  const std::string said = text_of(result);
  std::printf("  the probe said:\n%s\n", said.c_str());
  return said;
}

TEST(RealServiceTest, TheServiceRunsAsLocalSystemAndStopsThroughItsCheckpoints) {
  HOPLARK_SKIP_UNDER_WINE(kNoSystemService);
  if (auto reason = cannot_run_here()) GTEST_SKIP() << *reason;
  const auto exe = program_folder() / L"Hoplark.exe";
  ASSERT_TRUE(std::filesystem::exists(exe)) << "Hoplark.exe must lie beside this program";

  std::optional<TemporaryService> service;
  auto failed = TemporaryService::create(quoted(exe) + L" --service", service);
  ASSERT_FALSE(failed) << *failed;
  ASSERT_TRUE(StartServiceW(service->get(), 0, nullptr)) << "StartServiceW failed (" << GetLastError() << ")";
  auto started = follow(service->get(), SERVICE_RUNNING, 60s);
  ASSERT_FALSE(started.empty());
  ASSERT_EQ(started.back().state, static_cast<DWORD>(SERVICE_RUNNING))
      << "the service did not run: exit code " << started.back().exit_code << ", service-specific code "
      << started.back().service_code << " (see ProgramData\\Hoplark\\logs\\service.log and the event log)";

  // The service's log says when its core took phones: its keys were read and
  // its link bound.
  wchar_t data[MAX_PATH] = {};
  ASSERT_NE(GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH), 0u);
  const auto log = std::filesystem::path(data) / L"Hoplark" / L"logs" / L"service.log";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (text_of(log).find("taking phones") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  std::printf("  service.log:\n%s\n", text_of(log).c_str());
  EXPECT_NE(text_of(log).find("taking phones"), std::string::npos) << "the service's core never took phones";

  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service->get(), SERVICE_CONTROL_STOP, &status))
      << "ControlService(STOP) failed (" << GetLastError() << ")";
  auto stopping = follow(service->get(), SERVICE_STOPPED, 30s);
  ASSERT_FALSE(stopping.empty());
  bool pending_with_checkpoint = status.dwCurrentState == SERVICE_STOP_PENDING && status.dwCheckPoint >= 1;
  for (const auto& seen : stopping) {
    std::printf("  state %lu, checkpoint %lu\n", static_cast<unsigned long>(seen.state),
                static_cast<unsigned long>(seen.checkpoint));
    if (seen.state == SERVICE_STOP_PENDING && seen.checkpoint >= 1) pending_with_checkpoint = true;
  }
  EXPECT_TRUE(pending_with_checkpoint) << "no STOP_PENDING with a checkpoint was reported";
  ASSERT_EQ(stopping.back().state, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(stopping.back().exit_code, 0u);
  EXPECT_NE(text_of(log).find("stopped"), std::string::npos);
  service.reset();

  // The service's folder, which only SYSTEM may remove, goes the way the
  // uninstaller removes it.
  auto forgot = run_probe_service(kForgetProbeArgument, L"forget-everything-probe.txt");
  ASSERT_TRUE(forgot) << forgot.error();
  EXPECT_NE(forgot->find("forget exit: 0\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data) / L"Hoplark"));
}

TEST(RealServiceTest, AHelperStartsInTheConsoleSessionAndEndsOverItsPipe) {
  HOPLARK_SKIP_UNDER_WINE(kNoSystemService);
  if (auto reason = cannot_run_here()) GTEST_SKIP() << *reason;
  ASSERT_TRUE(std::filesystem::exists(program_folder() / L"Hoplark.exe")) << "Hoplark.exe must lie beside this program";
  auto probed = run_probe_service(kHelperProbeArgument, L"helper-launch-probe.txt");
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
