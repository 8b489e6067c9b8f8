/*
 * Starts a helper in a given session and wraps it as a HelperProcess. launch_helper_in_session
 * runs its steps in a fixed order: own path, random pipe name, pipe server, token, kill-on-close
 * job, suspended process, job assignment and resume. It then waits for the pipe's client and
 * accepts it only when that client's process id is the new helper's. WinHelperProcess then owns
 * the job, the pipe with its reader and writer, and the process handle, and ends the helper
 * through the pipe, a wait and, last, the job.
 */
#include "process_engine/win/helper_launcher.h"

#include <userenv.h>

#include <fmt/format.h>

#include "base/random.h"
#include "logon/win/desktop.h"
#include "pipes/pipe_rules.h"
#include "pipes/win/named_pipe.h"

namespace hoplark::host::win {

using hoplark::win::OwnedHandle;

namespace {

// The helper is created suspended so it is already in the job before any of its code runs, and
// CreateEnvironmentBlock gives a Unicode block, which needs the Unicode flag.
constexpr DWORD kHelperCreationFlags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
static_assert(kHelperCreationFlags == 0x08000404);

class WinHelperProcess final : public HelperProcess {
 public:
  WinHelperProcess(OwnedHandle job, std::unique_ptr<PipeWriter> writer, std::unique_ptr<PipeReader> reader,
                   std::shared_ptr<NamedPipe> pipe, LogSink log, OwnedHandle process, std::uint32_t pid)
      : job_(std::move(job)),
        writer_(std::move(writer)),
        reader_(std::move(reader)),
        pipe_(std::move(pipe)),
        log_(std::move(log)),
        process_(std::move(process)),
        pid_(pid) {}
  // Closing the job, last, ends the helper if it still runs.
  ~WinHelperProcess() override {
    // The pipe is disconnected first, so the helper's end of it fails before its handles and the
    // job go.
    disconnect_pipe(*pipe_);
    writer_.reset();
    reader_.reset();
    process_.reset();
    job_.reset();
  }

  IoResult<void> send(const wire::ToHelper& msg) override { return write_all(*writer_, msg.to_line().span()); }
  // Hands the reader over once; any later call gets null.
  std::unique_ptr<ByteReader> take_reader() override { return std::move(reader_); }

  // An invalid job means the helper was already stopped, so a second stop does nothing. When the
  // writer has already failed, the pipe is cut before the wait; otherwise the helper keeps its
  // pipe for up to `ms` and is cut afterwards. A wait that timed out or failed ends the whole job
  // with exit code 1 and then waits kHelperKillWait more.
  void stop(std::chrono::nanoseconds limit) override {
    if (!job_.valid()) return;
    DWORD ms = helper_stop_ms(limit);
    DWORD waited = 0;
    if (writer_->failed()) {
      disconnect_pipe(*pipe_);
      waited = WaitForSingleObject(process_.get(), ms);
    } else {
      waited = WaitForSingleObject(process_.get(), ms);
      disconnect_pipe(*pipe_);
    }
    if (waited != WAIT_OBJECT_0) {
      if (!TerminateJobObject(job_.get(), 1)) {
        log_(fmt::format("helper {}: TerminateJobObject failed ({})", pid_, hex_code(hoplark::win::last_hresult())));
      }
      WaitForSingleObject(process_.get(), static_cast<DWORD>(kHelperKillWait.count()));
    }
    job_.reset();
  }

  // A zero wait only polls, and a failed wait also reads as still running.
  bool has_exited() override { return WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }
  std::uint32_t pid() const override { return pid_; }
  // Empty while the helper runs or when the code cannot be read; it still works after stop,
  // because the process handle is kept.
  std::optional<std::uint32_t> exit_code() override {
    DWORD code = 0;
    if (!has_exited() || !GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
    return code;
  }

 private:
  OwnedHandle job_;
  std::unique_ptr<PipeWriter> writer_;
  std::unique_ptr<PipeReader> reader_;
  std::shared_ptr<NamedPipe> pipe_;
  LogSink log_;
  OwnedHandle process_;
  std::uint32_t pid_;
};

// A count of 0, or one that fills the whole 32,768-character buffer (a cut path), returns the
// system's last error.
IoResult<std::wstring> own_executable_path() {
  std::wstring path(32'768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return std::unexpected(IoError::from_windows(GetLastError()));
  path.resize(n);
  return path;
}

// Duplicates the service's own token as a primary token, moves it into `session` and builds its
// environment without inheriting the service's. The duplicate belongs to the result from the
// start, so every early return closes it.
std::expected<HelperToken, std::string> system_token_in_session(std::uint32_t session) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &raw)) {
    return std::unexpected(call_failed("OpenProcessToken"));
  }
  OwnedHandle own(raw);
  HANDLE duplicate = nullptr;
  if (!DuplicateTokenEx(raw, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &duplicate)) {
    return std::unexpected(call_failed("DuplicateTokenEx"));
  }
  HelperToken out;
  out.token = OwnedHandle(duplicate);
  DWORD id = session;
  if (!SetTokenInformation(duplicate, TokenSessionId, &id, sizeof id)) {
    return std::unexpected(fmt::format("the token could not be moved to session {} ({})", session,
                                       hex_code(hoplark::win::last_hresult())));
  }
  own.reset();
  if (!CreateEnvironmentBlock(&out.environment, duplicate, FALSE)) {
    // Cleared so that the destructor does not destroy a block that was never made.
    out.environment = nullptr;
    return std::unexpected(call_failed("CreateEnvironmentBlock"));
  }
  return out;
}

// Closing the last handle to this job ends every process in it, which ties the helper's life to
// its WinHelperProcess.
std::expected<OwnedHandle, std::string> kill_on_close_job() {
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return std::unexpected(call_failed("CreateJobObjectW"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return std::unexpected(call_failed("SetInformationJobObject"));
  }
  return job;
}

}  // namespace

HelperToken::~HelperToken() {
  if (environment != nullptr) DestroyEnvironmentBlock(environment);
}

HelperLaunchSteps system_launch_steps() {
  HelperLaunchSteps steps;
  steps.own_path = own_executable_path;
  steps.random = [] { return random_bytes<16>(); };
  steps.make_token = system_token_in_session;
  steps.create_suspended = [](const HelperToken& token, const std::wstring& app, std::wstring& command_line,
                              STARTUPINFOW& startup) -> std::expected<PROCESS_INFORMATION, std::string> {
    PROCESS_INFORMATION info{};
    if (!CreateProcessAsUserW(token.token.get(), app.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                              kHelperCreationFlags, token.environment, nullptr, &startup, &info)) {
      return std::unexpected(call_failed("CreateProcessAsUserW"));
    }
    return info;
  };
  return steps;
}

std::expected<std::unique_ptr<HelperProcess>, std::string> launch_helper_in_session(std::uint32_t session,
                                                                                    const LogSink& log,
                                                                                    const HelperLaunchSteps& steps) {
  auto exe = steps.own_path();
  if (!exe) return std::unexpected(own_path_unreadable_text(io_error_text(exe.error())));
  auto random = steps.random();
  if (!random) return std::unexpected(random.error().to_string());
  auto name = helper_pipe_name(*random);

  // The pipe server exists before the helper starts, so the name is already there when the helper
  // opens it.
  auto pipe = create_pipe_server(name, kHelperPipeSddl, true, 1, kHelperPipeBufferSize);
  if (!pipe) return std::unexpected(pipe_not_made_text(io_error_text(pipe.error())));

  // The token and job come before any process exists, so a failure here leaves nothing running.
  auto token = steps.make_token(session);
  if (!token) return std::unexpected(token.error());
  auto job = kill_on_close_job();
  if (!job) return std::unexpected(job.error());

  std::wstring app = *exe;
  // The path is quoted so that a path with spaces stays one argument.
  std::wstring command_line = L"\"" + app + L"\" --helper " + hoplark::win::wide_of(name);
  std::wstring desktop = L"winsta0\\default";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop.data();
  // The helper is a Windows-subsystem program: without this the "working in
  // background" cursor shows for seconds on the screen the phone watches.
  startup.dwFlags = STARTF_FORCEOFFFEEDBACK;
  auto created = steps.create_suspended(*token, app, command_line, startup);
  if (!created) return std::unexpected(created.error());
  OwnedHandle process(created->hProcess);
  OwnedHandle thread(created->hThread);
  auto pid = static_cast<std::uint32_t>(created->dwProcessId);

  // A helper left outside the job would outlive this call's handles, so it is ended here while
  // still suspended.
  if (!AssignProcessToJobObject(job->get(), process.get())) {
    auto failed = call_failed("AssignProcessToJobObject");
    TerminateProcess(process.get(), 1);
    return std::unexpected(failed);
  }
  // ResumeThread answers (DWORD)-1 on failure. From here on, any early return drops the job, and
  // its kill-on-close ends the helper.
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    return std::unexpected(
        fmt::format("ResumeThread failed ({})", io_error_text(IoError::from_windows(GetLastError()))));
  }
  thread.reset();

  if (auto waited = wait_for_pipe_client(**pipe, steps.pipe_open_limit, process.get()); !waited) {
    return std::unexpected(waited.error());
  }
  // The client's process id must equal the helper's own; a pipe opened by any other process is
  // disconnected and the launch fails.
  auto client = pipe_client_process_id(**pipe);
  if (!client) {
    disconnect_pipe(**pipe);
    return std::unexpected(pipe_end_unreadable_text(io_error_text(client.error())));
  }
  if (*client != pid) {
    disconnect_pipe(**pipe);
    return std::unexpected(pipe_opened_by_other_text(*client));
  }
  auto reader = PipeReader::make(*pipe);
  if (!reader) return std::unexpected(no_read_event_text(io_error_text(reader.error())));
  auto writer = PipeWriter::make(*pipe, std::chrono::nanoseconds(kHelperWriteLimit));
  if (!writer) return std::unexpected(no_write_event_text(io_error_text(writer.error())));
  // Only here do the job, pipe ends and process move into one owner; every return after the job
  // was made lets the job's close end the helper.
  return std::make_unique<WinHelperProcess>(std::move(*job), std::move(*writer), std::move(*reader), std::move(*pipe),
                                            log, std::move(process), pid);
}

// Each start uses system_launch_steps and the bound log.
HelperStarter make_helper_starter(LogSink log) {
  return [log = std::move(log)](std::uint32_t session) { return launch_helper_in_session(session, log); };
}

}  // namespace hoplark::host::win
