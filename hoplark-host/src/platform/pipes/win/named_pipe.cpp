/*
 * Wraps local named pipes opened for overlapped I/O. Each operation issues with its own stack
 * OVERLAPPED bound to an event, then either completes, waits for a capped time, or is cancelled
 * and drained with GetOverlappedResult before that OVERLAPPED leaves scope. The shared NamedPipe's
 * atomic closed flag links disconnect_pipe to readers and writers: a disconnect cancels whatever
 * is pending, and each operation rechecks the flag after issuing to cover a disconnect that came
 * before it was pending. Reads map ending failures to 0; writers latch their first failure.
 */
#include "pipes/win/named_pipe.h"

#include <sddl.h>

#include <algorithm>

#include <fmt/format.h>

#include "pipes/pipe_rules.h"

namespace hoplark::host::win {

using hoplark::win::OwnedHandle;
using hoplark::win::wide_of;

namespace {

IoError last_io_error() {
  return IoError::from_windows(GetLastError());
}

std::string hresult_text(DWORD error) {
  return hex_code(hresult_from_windows_error(error));
}

DWORD byte_count(std::size_t size) {
  // Clamps to MAXDWORD, so a larger buffer is served in part and the caller sees a short count.
  return static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
}

IoResult<std::size_t> read_failed(const NamedPipe& pipe, IoError error) {
  // After a disconnect, the abort of the cancelled read becomes the stream's end rather than an
  // error.
  if (read_failure_ends_stream(error, pipe.closed())) return 0;
  return std::unexpected(std::move(error));
}

// After an operation was issued and left pending: a disconnect that came
// between the operation's check of the pipe and its issue cancelled nothing
// (nothing was pending yet) and will not come again, so the operation
// cancels itself. A disconnect after this check finds it pending and
// cancels it.
void cancel_if_disconnected(const NamedPipe& pipe, OVERLAPPED& overlapped) {
  if (pipe.closed()) CancelIoEx(pipe.handle(), &overlapped);
}

}  // namespace

IoResult<std::shared_ptr<NamedPipe>> create_pipe_server(std::string_view name, std::optional<std::string_view> sddl,
                                                        bool first_instance, std::uint32_t max_instances,
                                                        std::uint32_t buffer_size) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // With no sddl, descriptor stays null and the pipe gets null attributes, so the default security
  // applies.
  if (sddl && !ConvertStringSecurityDescriptorToSecurityDescriptorW(wide_of(*sddl).c_str(), SDDL_REVISION_1,
                                                                    &descriptor, nullptr)) {
    return std::unexpected(last_io_error());
  }
  hoplark::win::LocalMemory free_descriptor(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail when a pipe of that name already exists.
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first_instance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE h = CreateNamedPipeW(wide_of(name).c_str(), open_mode,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              max_instances, buffer_size, buffer_size, 0, sddl ? &attributes : nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_io_error());
  return std::make_shared<NamedPipe>(h, true);
}

IoResult<std::shared_ptr<NamedPipe>> open_pipe_client(std::string_view name) {
  // SECURITY_IDENTIFICATION lets the server read the client's identity but not act as it;
  // OPEN_EXISTING fails when no server end is there.
  HANDLE h = CreateFileW(wide_of(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_io_error());
  return std::make_shared<NamedPipe>(h, false);
}

IoResult<std::uint32_t> pipe_client_process_id(const NamedPipe& pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe.handle(), &pid)) return std::unexpected(last_io_error());
  return pid;
}

IoResult<std::uint32_t> pipe_server_process_id(const NamedPipe& pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe.handle(), &pid)) return std::unexpected(last_io_error());
  return pid;
}

std::expected<void, std::string> wait_for_pipe_client(const NamedPipe& pipe, std::chrono::nanoseconds limit,
                                                      std::optional<HANDLE> process) {
  auto event = new_manual_reset_event();
  if (!event) return std::unexpected(fmt::format("no event to wait on ({})", io_error_text(event.error())));
  ResetEvent(event->get());
  OVERLAPPED overlapped{};
  overlapped.hEvent = event->get();
  // A success at once means a client had already connected.
  if (ConnectNamedPipe(pipe.handle(), &overlapped)) return {};
  DWORD error = GetLastError();
  // ERROR_PIPE_CONNECTED means the client connected between creation and this call, which is also
  // a success.
  if (error == ERROR_PIPE_CONNECTED) return {};
  if (error != ERROR_IO_PENDING)
    return std::unexpected(fmt::format("ConnectNamedPipe failed ({})", hresult_text(error)));

  // With no process the second slot is null, but a count of 1 keeps it out of the wait.
  HANDLE handles[2] = {event->get(), process.value_or(nullptr)};
  DWORD count = process ? 2 : 1;
  // The event comes first because the wait reports the lowest signalled index, so a client that
  // connects as the process exits still counts as a success.
  DWORD woke = WaitForMultipleObjects(count, handles, FALSE, pipe_wait_ms(limit));
  std::string failure;
  if (woke == WAIT_OBJECT_0) {
    DWORD bytes = 0;
    if (GetOverlappedResult(pipe.handle(), &overlapped, &bytes, FALSE)) return {};
    return std::unexpected(fmt::format("the pipe's connect failed ({})", hresult_text(GetLastError())));
  }
  if (count == 2 && woke == WAIT_OBJECT_0 + 1) {
    DWORD code = 0;
    // The process has signalled, so its exit code is final; if the query fails, code stays 0.
    GetExitCodeProcess(*process, &code);
    failure = exited_before_pipe_text(code);
  } else if (woke == WAIT_TIMEOUT) {
    failure = pipe_not_opened_text(limit);
  } else {
    failure = std::string(kPipeWaitFailed);
  }
  // The pending connect is cancelled and then waited for, so the system is done with the stack
  // OVERLAPPED before it leaves scope; its result is ignored.
  CancelIoEx(pipe.handle(), &overlapped);
  DWORD bytes = 0;
  GetOverlappedResult(pipe.handle(), &overlapped, &bytes, TRUE);
  return std::unexpected(std::move(failure));
}

void disconnect_pipe(NamedPipe& pipe) {
  // Only the first caller acts; later calls return at once.
  if (pipe.closed_.exchange(true)) return;
  // A null OVERLAPPED cancels every pending operation on the handle, issued by any thread.
  CancelIoEx(pipe.handle(), nullptr);
  // Only a server end can disconnect its client; a client end relies on the cancel and the flag.
  if (pipe.is_server()) DisconnectNamedPipe(pipe.handle());
}

IoResult<OwnedHandle> new_manual_reset_event() {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr) return std::unexpected(last_io_error());
  return OwnedHandle(h);
}

IoResult<std::unique_ptr<PipeReader>> PipeReader::make(std::shared_ptr<NamedPipe> pipe,
                                                       std::optional<std::chrono::nanoseconds> limit) {
  auto event = new_manual_reset_event();
  if (!event) return std::unexpected(event.error());
  return std::make_unique<PipeReader>(std::move(pipe), std::move(*event), limit);
}

IoResult<std::size_t> PipeReader::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || pipe_->closed()) return 0;
  if (for_tests.before_issue) for_tests.before_issue();
  HANDLE h = pipe_->handle();
  // The reader's event is reset before each issue so that an earlier completion cannot satisfy
  // this wait.
  ResetEvent(event_.get());
  OVERLAPPED overlapped{};
  overlapped.hEvent = event_.get();
  // The count comes only from GetOverlappedResult, since an overlapped call is passed null for it.
  if (!ReadFile(h, buffer.data(), byte_count(buffer.size()), nullptr, &overlapped)) {
    DWORD error = GetLastError();
    // An immediate failure such as a broken pipe goes through read_failed, which may turn it into
    // the stream's end.
    if (error != ERROR_IO_PENDING) return read_failed(*pipe_, IoError::from_windows(error));
    cancel_if_disconnected(*pipe_, overlapped);
    // Any result other than signalled, whether a time-out or a failed wait, leads to the cancel;
    // with no limit, control falls through to the blocking wait below.
    if (limit_ && WaitForSingleObject(event_.get(), pipe_wait_ms(*limit_)) != WAIT_OBJECT_0) {
      if (for_tests.after_time_out) for_tests.after_time_out();
      CancelIoEx(h, &overlapped);
      DWORD bytes = 0;
      // Waiting with TRUE drains the cancel; if the read completed in the meantime, done is true
      // and its bytes are kept.
      BOOL done = GetOverlappedResult(h, &overlapped, &bytes, TRUE);
      // For example, done false with 995 (aborted) gives TimedOut, and other codes go to
      // read_failed.
      auto settled = settle_timed_out_read({done != FALSE, bytes, done ? 0 : GetLastError()});
      if (!settled) return read_failed(*pipe_, settled.error());
      return *settled;
    }
  }
  // Reached when ReadFile completed at once or its wait signalled; with no limit, TRUE blocks
  // until the read ends or a disconnect cancels it.
  DWORD bytes = 0;
  if (!GetOverlappedResult(h, &overlapped, &bytes, TRUE)) return read_failed(*pipe_, last_io_error());
  return bytes;
}

IoResult<std::unique_ptr<PipeWriter>> PipeWriter::make(std::shared_ptr<NamedPipe> pipe,
                                                       std::optional<std::chrono::nanoseconds> limit) {
  auto event = new_manual_reset_event();
  if (!event) return std::unexpected(event.error());
  return std::make_unique<PipeWriter>(std::move(pipe), std::move(*event), limit);
}

IoResult<std::size_t> PipeWriter::fail_with(IoError error) {
  failed_ = true;
  return std::unexpected(std::move(error));
}

IoResult<std::size_t> PipeWriter::write(std::span<const std::uint8_t> bytes) {
  // Once failed, every later write fails, even for an empty span.
  if (failed_) return std::unexpected(IoError::with_message(IoErrorKind::BrokenPipe, std::string(kEarlierWriteFailed)));
  if (bytes.empty()) return 0;
  if (pipe_->closed()) return fail_with(IoError::with_message(IoErrorKind::BrokenPipe, std::string(kPipeClosed)));
  if (for_tests.before_issue) for_tests.before_issue();
  HANDLE h = pipe_->handle();
  ResetEvent(event_.get());
  OVERLAPPED overlapped{};
  overlapped.hEvent = event_.get();
  if (!WriteFile(h, bytes.data(), byte_count(bytes.size()), nullptr, &overlapped)) {
    DWORD error = GetLastError();
    // An immediate failure latches the writer, unlike a read, which may map it to the stream's
    // end.
    if (error != ERROR_IO_PENDING) return fail_with(IoError::from_windows(error));
    cancel_if_disconnected(*pipe_, overlapped);
    if (limit_ && WaitForSingleObject(event_.get(), pipe_wait_ms(*limit_)) != WAIT_OBJECT_0) {
      CancelIoEx(h, &overlapped);
      DWORD ignored = 0;
      // The drain's result is ignored: the write is reported as timed out and latches a failure
      // whether or not it completed during the cancel.
      GetOverlappedResult(h, &overlapped, &ignored, TRUE);
      return fail_with(IoError::with_message(IoErrorKind::TimedOut, std::string(kTookNothing)));
    }
  }
  DWORD written = 0;
  if (!GetOverlappedResult(h, &overlapped, &written, TRUE)) return fail_with(last_io_error());
  // A zero count for a non-empty span fails, keeping the promise of ByteWriter that write_all
  // relies on.
  if (written == 0) return fail_with(IoError::with_message(IoErrorKind::WriteZero, std::string(kPipeTookNothing)));
  return written;
}

}  // namespace hoplark::host::win
