/*
 * Drives the service control manager for the checks that run programs as SYSTEM. TemporaryService
 * creates, reconfigures and in the end stops and deletes the service named Hoplark, ReportWatch
 * waits for its state reports, and run_probe_service joins them by registering this program as
 * that service and reading the file it writes. A registered watch is told of a report by an APC
 * that sets a flag in its Notice while its thread sleeps alertably; when it has a handle but no
 * registration it polls every 100 ms. A watch must be made and waited on by the same thread, and
 * made before the change it is meant to catch.
 */
#include "real_windows/win/service_kit.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include "base_testing/condition.h"
#include "base_testing/files.h"
#include "host_testing/kit_wait.h"
#include "host_testing/win/service_report.h"
#include "real_windows/win/folder_guard.h"
#include "real_windows/win/real_windows.h"

namespace hoplark::host::real {

std::optional<Seen> query(SC_HANDLE service) {
  auto status = host_testing::service_status(service);
  if (!status) return std::nullopt;
  // None when the status cannot be read; otherwise the four fields the checks look at.
  return Seen{status->dwCurrentState, status->dwCheckPoint, status->dwWin32ExitCode, status->dwServiceSpecificExitCode};
}

// Kept behind a pointer so the address handed to the manager stays fixed, and so the destructor
// can leave it alive when a report may still come.
struct ReportWatch::Notice {
  SERVICE_NOTIFYW notify{};
  bool arrived = false;
};

namespace {

// Runs as an APC on the thread that made the watch, during its alertable wait.
void CALLBACK on_status_change(void* parameter) {
  // pContext is the Notice's arrived flag, set by the constructor.
  auto* notify = static_cast<SERVICE_NOTIFYW*>(parameter);
  *static_cast<bool*>(notify->pContext) = true;
}

}  // namespace

// The SERVICE_NOTIFY_* bit of a state: SERVICE_STOPPED (1) is bit 0, and
// so on up.
bool state_asked(DWORD states, DWORD state) {
  // For example SERVICE_RUNNING is 4, so it is bit 3 (0x8), the SERVICE_NOTIFY_RUNNING bit; states
  // outside 1 to 32 give false, which keeps the shift in range.
  return state >= 1 && state <= 32 && (states & (1u << (state - 1))) != 0;
}

ReportWatch::ReportWatch(const TemporaryService& service, DWORD states)
    : notice_(std::make_unique<Notice>()), own_(service.open_again(SERVICE_QUERY_STATUS)), states_(states) {
  // With no handle, registered_ stays false and wait returns none at once.
  if (own_.get() == nullptr) return;
  notice_->notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
  notice_->notify.pfnNotifyCallback = on_status_change;
  notice_->notify.pContext = &notice_->arrived;
  // A refused request leaves registered_ false, and wait then polls.
  registered_ = NotifyServiceStatusChangeW(own_.get(), states, &notice_->notify) == ERROR_SUCCESS;
}

ReportWatch::~ReportWatch() {
  // Closing the handle (after this body) takes back a request whose report
  // never came. The manager may still have queued its report to this
  // thread, so the notice it writes into is left to it rather than freed.
  if (registered_ && !notice_->arrived) (void)notice_.release();
}

std::optional<Seen> ReportWatch::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Milliseconds until the deadline, 0 once it has passed.
  auto left = [&] { return host_testing::wait_milliseconds_left(deadline, std::chrono::steady_clock::now()); };
  if (!registered_) {
    // Polling: a state the service passes through between two looks is
    // missed, which the request above would have seen.
    if (own_.get() == nullptr) return std::nullopt;
    for (;;) {
      // A state that was not asked for is ignored and polling goes on.
      if (auto now = query(own_.get()); now && state_asked(states_, now->state)) return now;
      const DWORD wait = left();
      if (wait == 0) return std::nullopt;
      // Sleeps at most 100 ms per look; with 250 ms left it looks about three times before giving
      // up.
      SleepEx(std::min<DWORD>(wait, 100), TRUE);
    }
  }
  // The loop checks the flag again because an alertable sleep also ends for other APCs queued to
  // this thread.
  while (!notice_->arrived) {
    const DWORD wait = left();
    if (wait == 0) return std::nullopt;
    SleepEx(wait, TRUE);
  }
  // A report that arrived with a failure status gives none, just like a timeout.
  if (notice_->notify.dwNotificationStatus != ERROR_SUCCESS) return std::nullopt;
  const SERVICE_STATUS_PROCESS& s = notice_->notify.ServiceStatus;
  return Seen{s.dwCurrentState, s.dwCheckPoint, s.dwWin32ExitCode, s.dwServiceSpecificExitCode};
}

std::optional<Seen> wait_for_report(const TemporaryService& service, DWORD states, std::chrono::milliseconds limit) {
  // The watch is made only now, so a report made before this call is missed; a caller that needs
  // an earlier one makes a ReportWatch first, as the stop check does.
  return ReportWatch(service, states).wait(limit);
}

std::optional<std::string> TemporaryService::create(const std::wstring& command_line,
                                                    std::optional<TemporaryService>& out) {
  // Full access is needed to create a service; connect access would not be enough.
  ScmHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.get() == nullptr) return "OpenSCManagerW failed (" + std::to_string(GetLastError()) + ")";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    SC_HANDLE service = CreateServiceW(manager.get(), L"Hoplark", L"Hoplark", SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service != nullptr) {
      out.emplace(service);
      return std::nullopt;
    }
    const DWORD error = GetLastError();
    // Only the marked-for-deletion error is retried, every 200 ms for ten seconds (about 50
    // tries); any other error fails at once.
    if (error != ERROR_SERVICE_MARKED_FOR_DELETE || std::chrono::steady_clock::now() >= deadline)
      return "CreateServiceW failed (" + std::to_string(error) + ")";
    Sleep(200);
  }
}

SC_HANDLE TemporaryService::open_again(DWORD access) const {
  ScmHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) return nullptr;
  // The caller owns the returned service handle; ReportWatch wraps it in an ScmHandle.
  return OpenServiceW(manager.get(), L"Hoplark", access);
}

std::optional<std::string> TemporaryService::restart_after_crash(std::optional<std::chrono::milliseconds> delay) {
  // The delay goes to the manager as whole milliseconds; with none the action is never used, since
  // cActions is 0.
  SC_ACTION restart{SC_ACTION_RESTART, delay ? static_cast<DWORD>(delay->count()) : 0};
  SERVICE_FAILURE_ACTIONSW actions{};
  // An infinite reset period keeps the failure count from being reset.
  actions.dwResetPeriod = INFINITE;
  // No actions with a list given deletes the ones set; a null list would
  // leave them.
  actions.cActions = delay ? 1 : 0;
  // The list is always given, so a count of 0 clears earlier actions instead of leaving them in
  // place.
  actions.lpsaActions = &restart;
  if (!ChangeServiceConfig2W(service_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &actions))
    return "ChangeServiceConfig2W failed (" + std::to_string(GetLastError()) + ")";
  return std::nullopt;
}

TemporaryService::~TemporaryService() {
  // A check that crashes the service on purpose never wants it back.
  (void)restart_after_crash(std::nullopt);
  // If the status cannot be read, or the service is already stopped, no stop is sent.
  if (auto now = query(service_.get()); now && now->state != SERVICE_STOPPED) {
    SERVICE_STATUS status{};
    ControlService(service_.get(), SERVICE_CONTROL_STOP, &status);
    // The result is ignored: deletion goes ahead even when the stop does not finish within 30
    // seconds.
    wait_for_report(*this, SERVICE_NOTIFY_STOPPED, std::chrono::seconds(30));
  }
  // Deleting only marks the service; it goes once every handle is closed, and create retries while
  // that is pending.
  DeleteService(service_.get());
}

bool hoplark_service_exists() {
  ScmHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  // A manager that cannot be opened leaves the service handle null, so any failure to open counts
  // as no service.
  ScmHandle service(manager.get() != nullptr ? OpenServiceW(manager.get(), L"Hoplark", SERVICE_QUERY_STATUS) : nullptr);
  return service.get() != nullptr;
}

std::wstring quoted(const std::filesystem::path& path) {
  // The quotes keep a path with spaces as one argument on the service's command line.
  return L"\"" + path.wstring() + L"\"";
}

std::filesystem::path service_log_path() {
  wchar_t data[MAX_PATH] = {};
  // Returns an empty path when the variable is not set, which wait_until_taking_phones treats as
  // false.
  if (GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH) == 0) return {};
  return std::filesystem::path(data) / L"Hoplark" / L"logs" / L"service.log";
}

bool wait_until_taking_phones(std::chrono::seconds limit) {
  const auto log = service_log_path();
  if (log.empty()) return false;
  return hoplark::base_testing::wait_for_condition(
      [&] {
        // Each try reads the whole log again, and a miss sleeps 100 ms, so the condition itself
        // paces the looks.
        if (hoplark::base_testing::read_text_file(log).find("taking phones") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
      },
      limit);
}

std::expected<std::filesystem::path, std::string> folder_to_run_as_system() {
  // Each unmet precondition returns the reason that the tests report when they skip.
  if (!running_elevated()) return std::unexpected("not elevated: run it from a console started as administrator");
  if (hoplark_service_exists())
    return std::unexpected("a Hoplark service is installed on this PC: uninstall Hoplark first");
  return trusted_final_folder(program_folder());
}

std::expected<std::string, std::string> run_probe_service(const std::filesystem::path& folder, const wchar_t* argument,
                                                          const wchar_t* file_name, std::chrono::seconds limit) {
  // This program's own file name, looked up in the given folder.
  const auto program = folder / program_path().filename();
  const auto result = folder / file_name;
  // The old result is removed first, so a file left by an earlier run cannot pass as this probe's
  // output.
  std::filesystem::remove(result);
  std::optional<TemporaryService> service;
  if (auto failed = TemporaryService::create(quoted(program) + L" " + argument + L" " + quoted(result), service))
    return std::unexpected(*failed);
  if (!StartServiceW(service->get(), 0, nullptr))
    return std::unexpected("StartServiceW failed (" + std::to_string(GetLastError()) + ")");
  // The service is deleted when `service` goes out of scope at return; the result file is read
  // before that.
  auto ended = wait_for_report(*service, SERVICE_NOTIFY_STOPPED, limit);
  if (!ended) return std::unexpected("the probe did not end");
  const std::string said = hoplark::base_testing::read_text_file(result);
  std::printf("  the probe said:\n%s\n", said.c_str());
  return said;
}

}  // namespace hoplark::host::real
