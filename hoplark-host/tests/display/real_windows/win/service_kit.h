// What the checks that start programs as SYSTEM share: handles of the
// service control manager, a service "Hoplark" made for one check, the
// reports a service makes as it starts and stops, and the probes (this
// program registered for a moment under the service's name).
#pragma once

#include <windows.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hoplark::host::real {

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

std::optional<Seen> query(SC_HANDLE service);

class TemporaryService;

// The next report of one of `states` (SERVICE_NOTIFY_* bits): the report
// the service made as it entered that state, recorded by the service control
// manager from the moment the watch is made, so a state the service leaves
// again at once is still seen. The report comes to the thread that made the
// watch, while it waits. The manager keeps one request per service handle
// until its report comes, so each watch asks through a handle of its own and
// closes it at the end, which also takes back a request whose wait timed
// out; where asking fails all the same, the watch falls back to polling.
class ReportWatch {
 public:
  ReportWatch(const TemporaryService& service, DWORD states);
  ~ReportWatch();
  ReportWatch(const ReportWatch&) = delete;
  ReportWatch& operator=(const ReportWatch&) = delete;
  // None when the limit passed first or the service could not be asked.
  std::optional<Seen> wait(std::chrono::milliseconds limit);

 private:
  struct Notice;
  std::unique_ptr<Notice> notice_;
  ScmHandle own_;
  DWORD states_;
  bool registered_ = false;
};

std::optional<Seen> wait_for_report(const TemporaryService& service, DWORD states, std::chrono::milliseconds limit);

// A service "Hoplark" made for one check and deleted afterwards (stopped
// first when it still runs).
class TemporaryService {
 public:
  // A service deleted just before stays "marked for deletion" until every
  // handle to it is closed, which can take the manager a moment: creating
  // it again is tried for a few seconds.
  static std::optional<std::string> create(const std::wstring& command_line, std::optional<TemporaryService>& out);
  explicit TemporaryService(SC_HANDLE service) : service_(service) {}
  ~TemporaryService();
  SC_HANDLE get() const { return service_.get(); }
  // Another handle to the same service; null when it cannot be opened.
  SC_HANDLE open_again(DWORD access) const;
  // Makes the manager start the service again `delay` after its process
  // ends without reporting STOPPED, or (with none) never; the failure's text.
  std::optional<std::string> restart_after_crash(std::optional<std::chrono::milliseconds> delay);

 private:
  ScmHandle service_;
};

bool hoplark_service_exists();

std::wstring quoted(const std::filesystem::path& path);

// ProgramData\Hoplark\logs\service.log; empty when ProgramData is not set.
std::filesystem::path service_log_path();
// Waits until the service's log says its core takes phones (its keys read,
// its link bound, its control pipe served); false when `limit` passed first.
bool wait_until_taking_phones(std::chrono::seconds limit = std::chrono::seconds(60));

// The folder whose programs the checks run as SYSTEM, at the final path
// its services are to be given, once the preconditions hold: elevated, no
// Hoplark service on the PC, this program's folder safe (folder_guard.h).
// Else a reason to skip.
std::expected<std::filesystem::path, std::string> folder_to_run_as_system();

// Registers this program in `folder` (folder_to_run_as_system) as the
// service with a probe's `argument`, runs it to its end and gives what it
// wrote; the failure's text otherwise.
std::expected<std::string, std::string> run_probe_service(const std::filesystem::path& folder, const wchar_t* argument,
                                                          const wchar_t* file_name,
                                                          std::chrono::seconds limit = std::chrono::seconds(90));

}  // namespace hoplark::host::real
