/*
 * Overlapped reads and writes on a ControlPipeEnd, each on the caller's manual-reset event with an
 * optional time limit. Each call resets the event, starts the operation on an OVERLAPPED on its
 * own stack and lets finish wait and collect the result, so nothing is pending when it returns.
 * Errors that mean the other end left become 0-byte reads; a write failure is latched in the
 * caller's flag.
 */
#include "control/win/pipe_io.h"

#include <algorithm>

namespace hoplark::host::win {

namespace {

using hoplark::win::OwnedHandle;

IoError closed_error() {
  return IoError::with_message(IoErrorKind::Other, "the pipe was closed");
}
IoError took_nothing() {
  return IoError::with_message(IoErrorKind::Other, "the other end took nothing");
}

// The errors that mean the other end is gone: a read gives 0 bytes for them.
bool is_pipe_end(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED ||
         code == ERROR_OPERATION_ABORTED;
}

// No limit waits forever; a negative one becomes 0, an immediate check, and the largest finite
// value stays one below INFINITE, so a long limit never turns into an endless wait. A limit of
// 5000 ms gives 5000.
DWORD wait_ms(std::optional<std::chrono::milliseconds> limit) {
  if (!limit) return INFINITE;
  auto ms = std::clamp<std::int64_t>(limit->count(), 0, 0xFFFFFFFE);
  return static_cast<DWORD>(ms);
}

// Waits for the operation started with `ov`; past the limit it is cancelled
// and its result collected, so the OVERLAPPED is free again.
std::optional<DWORD> finish(HANDLE handle, OVERLAPPED& ov, std::optional<std::chrono::milliseconds> limit,
                            DWORD& transferred, bool& timed_out) {
  timed_out = false;
  if (WaitForSingleObject(ov.hEvent, wait_ms(limit)) == WAIT_TIMEOUT) {
    // The cancelled operation is waited for (TRUE) because the kernel may still write to `ov`,
    // which lives on the caller's stack.
    CancelIoEx(handle, &ov);
    GetOverlappedResult(handle, &ov, &transferred, TRUE);
    timed_out = true;
    return std::nullopt;
  }
  // A Win32 error code on failure; none on success and after a timeout.
  if (!GetOverlappedResult(handle, &ov, &transferred, TRUE)) return GetLastError();
  return std::nullopt;
}

}  // namespace

void ControlPipeEnd::disconnect() {
  // exchange lets only the first call act; cancelling all I/O on the handle wakes a reader or
  // writer blocked in finish.
  if (closed_.exchange(true)) return;
  CancelIoEx(handle_.get(), nullptr);
  if (server_) DisconnectNamedPipe(handle_.get());
}

IoResult<std::size_t> read_pipe(ControlPipeEnd& pipe, HANDLE event, std::span<std::uint8_t> buffer,
                                std::optional<std::chrono::milliseconds> limit) {
  if (pipe.closed()) return std::unexpected(closed_error());
  // The event is manual-reset and may still be signalled from the last operation; without the
  // reset the wait would return at once.
  ResetEvent(event);
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD got = 0;
  auto size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 0xFFFFFFFF));
  // With an overlapped handle a read that completes at once also signals the event, so finish
  // serves both paths.
  if (!ReadFile(pipe.handle(), buffer.data(), size, nullptr, &ov)) {
    DWORD code = GetLastError();
    if (code != ERROR_IO_PENDING) {
      if (is_pipe_end(code)) return 0;
      return std::unexpected(IoError::from_windows(code));
    }
  }
  bool timed_out = false;
  auto failed = finish(pipe.handle(), ov, limit, got, timed_out);
  if (timed_out) return std::unexpected(took_nothing());
  if (failed) {
    if (is_pipe_end(*failed)) return 0;
    return std::unexpected(IoError::from_windows(*failed));
  }
  return got;
}

IoResult<void> write_pipe(ControlPipeEnd& pipe, HANDLE event, bool& failed, std::string_view bytes,
                          std::chrono::milliseconds limit) {
  while (!bytes.empty()) {
    if (failed)
      return std::unexpected(IoError::with_message(IoErrorKind::Other, "an earlier write to the pipe failed"));
    if (pipe.closed()) {
      failed = true;
      return std::unexpected(closed_error());
    }
    ResetEvent(event);
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD put = 0;
    // Each WriteFile asks for at most 0x7FFFFFFF bytes and the loop sends the rest; a write that
    // completes with 0 bytes fails below, so the loop cannot spin.
    auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 0x7FFFFFFF));
    if (!WriteFile(pipe.handle(), bytes.data(), size, nullptr, &ov)) {
      DWORD code = GetLastError();
      if (code != ERROR_IO_PENDING) {
        failed = true;
        return std::unexpected(IoError::from_windows(code));
      }
    }
    bool timed_out = false;
    auto error = finish(pipe.handle(), ov, limit, put, timed_out);
    if (timed_out) {
      failed = true;
      return std::unexpected(took_nothing());
    }
    if (error) {
      failed = true;
      return std::unexpected(IoError::from_windows(*error));
    }
    if (put == 0) {
      failed = true;
      return std::unexpected(IoError::with_message(IoErrorKind::Other, "the pipe took nothing"));
    }
    bytes.remove_prefix(std::min<std::size_t>(put, bytes.size()));
  }
  return {};
}

PeekState peek_pipe(ControlPipeEnd& pipe) {
  if (pipe.closed()) return PeekState::Gone;
  DWORD waiting = 0;
  // With no buffer PeekNamedPipe only reports how many bytes wait; any failure, such as a broken
  // pipe, counts as gone.
  if (!PeekNamedPipe(pipe.handle(), nullptr, 0, nullptr, &waiting, nullptr)) return PeekState::Gone;
  return waiting > 0 ? PeekState::Waiting : PeekState::Empty;
}

}  // namespace hoplark::host::win
