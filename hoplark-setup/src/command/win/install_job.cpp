#include "command/win/install_job.h"

#include <windows.h>

#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "base/win/handles.h"
#include "command/install_plan.h"
#include "command/win/system_paths.h"
#include "command/win/wide.h"
#include "progress/log_phase.h"

namespace hoplark::setup {

namespace {

using install_event::Cancelled;
using install_event::Failed;
using install_event::Finished;

constexpr int kFolderTries = 16;
constexpr DWORD kLogPollMs = 200;
// ERROR_TIMEOUT: what a test that limits msiexec gets when it ran out.
constexpr std::uint32_t kErrorTimeout = 1460;
// How long an msiexec that a test ended is waited for.
constexpr DWORD kEndWaitMs = 30'000;
constexpr int kFinalLogTries = 20;
constexpr DWORD kFinalLogPauseMs = 100;
constexpr ULONG kElevateMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
static_assert(kElevateMask == 0x540);

std::wstring join(const std::wstring& base, std::string_view name) {
  return std::wstring(wide(join_path(from_wide(base), name)));
}

std::uint32_t last_error() {
  return windows_code(GetLastError());
}

// The apartment this thread runs in while it asks the shell to elevate.
class ComApartment {
 public:
  ComApartment() : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComApartment() {
    if (ok_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool ok_;
};

struct BaseFolder {
  std::wstring path;
  bool in_temp;
};

// Temp in the local application data folder when that is a plain folder,
// else the local application data folder itself.
std::optional<BaseFolder> base_folder() {
  auto local = known_folder(FOLDERID_LocalAppData);
  if (!local) return std::nullopt;
  std::wstring temp = join(*local, "Temp");
  if (is_plain_directory(temp)) return BaseFolder{temp, true};
  if (is_plain_directory(*local)) return BaseFolder{*local, false};
  return std::nullopt;
}

std::expected<std::wstring, std::uint32_t> user_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::unexpected(last_error());
  win::OwnedHandle token(raw);
  alignas(TOKEN_USER) BYTE buffer[512];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)) {
    return std::unexpected(last_error());
  }
  token.reset();
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
    return std::unexpected(last_error());
  }
  win::LocalMemory text_owner(text);
  std::wstring sid(text);
  if (sid.empty()) return std::unexpected(kErrorNoneMapped);
  return sid;
}

struct PrivateFolder {
  std::wstring path;
  std::string name;
};

// A new folder under `base` that only the user, SYSTEM and the
// Administrators can open.
std::expected<PrivateFolder, std::uint32_t> make_private_folder(const std::wstring& base) {
  auto sid = user_sid();
  if (!sid) return std::unexpected(sid.error());
  std::wstring sddl = win::wide_of(private_folder_sddl(win::utf8_of_lossy(*sid)));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return std::unexpected(last_error());
  }
  win::LocalMemory descriptor_owner(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  auto process_id = static_cast<std::uint32_t>(GetCurrentProcessId());
  std::uint32_t error = 0;
  for (int attempt = 0; attempt < kFolderTries; ++attempt) {
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    std::string name = private_folder_name(private_folder_number(process_id, static_cast<std::uint32_t>(attempt),
                                                                 static_cast<std::uint64_t>(counter.QuadPart)));
    std::wstring path = join(base, name);
    if (CreateDirectoryW(path.c_str(), &attributes)) return PrivateFolder{path, name};
    error = last_error();
  }
  return std::unexpected(error);
}

// Creates the file (it must not exist), writes every byte and flushes it.
std::expected<void, std::uint32_t> write_new_file(const std::wstring& path, std::span<const std::uint8_t> bytes) {
  win::OwnedHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(io_error_code(IoError::from_windows(GetLastError())));
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
      return std::unexpected(io_error_code(IoError::from_windows(GetLastError())));
    }
    if (written == 0) {
      return std::unexpected(io_error_code(IoError::with_message(IoErrorKind::Other, "wrote nothing")));
    }
    bytes = bytes.subspan(written);
  }
  if (!FlushFileBuffers(file.get()) || !file.reset()) {
    return std::unexpected(io_error_code(IoError::from_windows(GetLastError())));
  }
  return {};
}

// Everything from the handle's position to the end of the file.
std::expected<std::vector<std::uint8_t>, std::uint32_t> read_to_end(HANDLE file, std::size_t expected_size) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(expected_size);
  std::uint8_t chunk[64 * 1024];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
      return std::unexpected(io_error_code(IoError::from_windows(GetLastError())));
    }
    if (got == 0) return bytes;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
}

// The log as it is now; msiexec still has it open for writing. Fails with
// the Windows error (a sharing violation while a writer lets nobody read).
std::expected<std::vector<std::uint8_t>, DWORD> read_log(const std::wstring& path) {
  win::OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(GetLastError());
  auto bytes = read_to_end(file.get(), 0);
  if (!bytes) return std::unexpected(static_cast<DWORD>(ERROR_READ_FAULT));
  return std::move(*bytes);
}

// The log once msiexec has ended. A process it started can still hold the
// log for a moment without sharing reads (Wine's msiexec opens it so), and
// the phase it reached last would be lost: a sharing violation is waited
// out for a short while.
std::expected<std::vector<std::uint8_t>, DWORD> read_final_log(const std::wstring& path) {
  auto log = read_log(path);
  for (int tries = 1; !log && log.error() == ERROR_SHARING_VIOLATION && tries < kFinalLogTries; ++tries) {
    Sleep(kFinalLogPauseMs);
    log = read_log(path);
  }
  return log;
}

// Reports the job's events and remembers whether Windows Installer started.
class Reporter {
 public:
  Reporter(std::shared_ptr<EventQueue> queue, WindowHandle window) : queue_(std::move(queue)), window_(window) {}
  void send(InstallEvent event) {
    if (std::holds_alternative<install_event::Started>(event)) started_ = true;
    EventQueue::send(queue_, window_, std::move(event));
  }
  bool started() const { return started_; }
  void release() { queue_.reset(); }

 private:
  std::shared_ptr<EventQueue> queue_;
  WindowHandle window_;
  bool started_ = false;
};

// The database written to a new file and read back through a handle that
// lets others only read: from the check until msiexec is done, nobody can
// change the file it installs.
struct CheckedDatabase {
  win::OwnedHandle handle;
  std::wstring final_path;  // where the file's path leads, through any link on the way
};

// Writes and checks the database; the Windows error where that fails.
std::expected<CheckedDatabase, std::uint32_t> write_checked(const std::wstring& file,
                                                            const EmbeddedDatabase& database) {
  if (auto written = write_new_file(file, database.bytes); !written) return std::unexpected(written.error());
  win::OwnedHandle checked(
      CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!checked.valid()) return std::unexpected(io_error_code(IoError::from_windows(GetLastError())));
  auto on_disk = read_to_end(checked.get(), database.bytes.size());
  if (!on_disk) return std::unexpected(on_disk.error());
  if (auto same = digest_matches(*on_disk, database.digest); !same) return std::unexpected(same.error());
  auto final_database = final_path(checked.get());
  if (!final_database) return std::unexpected(kErrorInvalidName);
  return CheckedDatabase{std::move(checked), std::move(*final_database)};
}

// Asks the shell to run msiexec elevated, with the window as the prompt's
// owner: msiexec's process, or the Windows error (kErrorCancelled when the
// person said no).
std::expected<HANDLE, std::uint32_t> start_elevated(WindowHandle window, const std::wstring& system,
                                                    const std::u16string& arguments) {
  const std::wstring program = join(system, "msiexec.exe");
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = kElevateMask;
  info.hwnd = static_cast<HWND>(window);
  info.lpVerb = L"runas";
  info.lpFile = program.c_str();
  info.lpParameters = wide(arguments);
  info.lpDirectory = system.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return std::unexpected(last_error());
  return info.hProcess;
}

// What is left of a test's limit on msiexec, in whole milliseconds: 0 once
// it has run out, and never INFINITE.
DWORD ms_left(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(left.count(), INFINITE - 1));
}

// Ends an msiexec that ran past a test's limit.
std::uint32_t end_at_limit(HANDLE process) {
  TerminateProcess(process, kErrorTimeout);
  WaitForSingleObject(process, kEndWaitMs);
  return kErrorTimeout;
}

// Sends each phase the log reaches while msiexec runs (or, when the log is
// not followed, once it has ended); msiexec's exit code, or an install
// failure when it cannot be had. Tests may limit the wait: msiexec is then
// ended at the limit, and the code is ERROR_TIMEOUT.
std::uint32_t follow_to_the_end(Reporter& reporter, HANDLE process, const std::wstring& log_file,
                                const InstallJob::ForTests& for_tests) {
  const bool follow_log = !for_tests.log_read_at_end_only;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (for_tests.msiexec_limit) deadline = std::chrono::steady_clock::now() + *for_tests.msiexec_limit;
  InstallPhase reached = InstallPhase::Preparing;
  DWORD wait = WAIT_TIMEOUT;
  do {
    DWORD wait_ms = follow_log ? kLogPollMs : INFINITE;
    if (deadline) {
      const DWORD left = ms_left(*deadline);
      if (left == 0) return end_at_limit(process);
      wait_ms = std::min(wait_ms, left);
    }
    wait = WaitForSingleObject(process, wait_ms);
    if (wait == WAIT_TIMEOUT && !follow_log) continue;
    auto log = wait == WAIT_OBJECT_0 ? read_final_log(log_file) : read_log(log_file);
    if (log) {
      InstallPhase phase = log_phase(decode_log(*log));
      if (phase > reached) {
        reached = phase;
        reporter.send(install_event::Progress{phase});
      }
    }
  } while (wait == WAIT_TIMEOUT);

  // A wait that failed says nothing of msiexec, which may still be
  // installing: the database under it is deleted only once it has ended,
  // however long that takes (within a test's limit, when one is set).
  if (wait != WAIT_OBJECT_0) {
    wait = WaitForSingleObject(process, deadline ? ms_left(*deadline) : INFINITE);
    if (wait == WAIT_TIMEOUT) return end_at_limit(process);
  }
  std::uint32_t exit_code = kErrorInstallFailure;
  DWORD code = 0;
  if (wait == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code)) exit_code = code;
  return exit_code;
}

// Runs the attempt up to its final event, which it returns; Started and
// Progress are sent on the way.
InstallEvent attempt_install(Reporter& reporter, WindowHandle window, const EmbeddedDatabase& database,
                             const Version& own_version, const InstallJob::ForTests& for_tests) {
  auto base = base_folder();
  if (!base) return Failed{kErrorPathNotFound};

  auto folder = make_private_folder(base->path);
  if (!folder) return Failed{folder.error()};
  if (!is_plain_directory(folder->path)) {
    remove_folder(folder->path);
    return Failed{kErrorAccessDenied};
  }

  const std::wstring database_file = join(folder->path, database_file_name(own_version));
  auto give_up = [&](std::uint32_t code) -> InstallEvent {
    delete_file(database_file);
    remove_folder(folder->path);
    return Failed{code};
  };
  auto checked = write_checked(database_file, database);
  if (!checked) return give_up(checked.error());

  const std::u16string database_path = strip_verbatim_prefix(from_wide(checked->final_path));
  const std::u16string log_path = log_path_beside(database_path);
  auto give_up_with_log = [&](std::uint32_t code) -> InstallEvent {
    checked->handle.reset();
    delete_file(std::wstring(wide(log_path)));
    return give_up(code);
  };
  auto arguments = msiexec_arguments(database_path, log_path);
  if (!arguments) return give_up_with_log(kErrorInvalidName);
  auto system = system_directory();
  if (!system) return give_up_with_log(kErrorPathNotFound);
  auto started = start_elevated(window, *system, *arguments);
  if (!started) {
    InstallEvent failed = give_up_with_log(started.error());
    if (started.error() == kErrorCancelled) return Cancelled{};
    return failed;
  }
  win::OwnedHandle process(*started);
  if (!process.valid()) return give_up_with_log(kErrorInvalidHandle);

  reporter.send(install_event::Started{log_path, log_display_path(base->in_temp, folder->name)});
  const std::wstring log_file(wide(log_path));
  const std::uint32_t exit_code = follow_to_the_end(reporter, process.get(), log_file, for_tests);

  process.reset();
  checked->handle.reset();
  delete_file(database_file);
  if (is_installed_exit(exit_code)) {
    delete_file(log_file);
    remove_folder(folder->path);
  }
  return Finished{exit_code};
}

}  // namespace

void run_install(std::shared_ptr<EventQueue> queue, WindowHandle window, const EmbeddedDatabase& database,
                 const Version& own_version, InstallJob::ForTests for_tests) {
  ComApartment apartment;
  Reporter reporter(std::move(queue), window);
  InstallEvent last = Failed{kErrorInstallFailure};
  try {
    last = attempt_install(reporter, window, database, own_version, for_tests);
  } catch (...) {
    // A bug (out of memory): the window still gets its one final event.
    if (reporter.started()) last = Finished{kErrorInstallFailure};
  }
  reporter.send(std::move(last));
  reporter.release();
}

void install_thread_main(InstallJob job) {
  run_install(std::move(job.queue), job.window, job.database, job.own_version, job.for_tests);
}

}  // namespace hoplark::setup
