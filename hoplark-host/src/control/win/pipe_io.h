// The control pipe's ends with overlapped I/O: one handle shared by a
// reader and a writer that each have their own event, reads and writes with
// time limits, a probe for a client that left, and the disconnect.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "control/control_server.h"
#include "base/error.h"
#include "base/win/handles.h"
#include "pipes/win/named_pipe.h"

namespace hoplark::host::win {

// One end of the pipe; closed when the last holder lets go.
class ControlPipeEnd {
 public:
  ControlPipeEnd(HANDLE handle, bool server) : handle_(handle), server_(server) {}
  HANDLE handle() const { return handle_.get(); }
  bool closed() const { return closed_.load(); }
  // Once per end: cancels all of its I/O, then disconnects a server end's
  // client. Failures are ignored.
  void disconnect();

 private:
  hoplark::win::OwnedHandle handle_;
  bool server_;
  std::atomic<bool> closed_{false};
};

// One read of at most the buffer's size; 0 at the pipe's end. Past `limit`
// the read is cancelled and fails with "the other end took nothing".
IoResult<std::size_t> read_pipe(ControlPipeEnd& pipe, HANDLE event, std::span<std::uint8_t> buffer,
                                std::optional<std::chrono::milliseconds> limit);

// Writes every byte, each write waiting at most `limit`. Once a write failed
// (`failed` is set) every later one fails too.
IoResult<void> write_pipe(ControlPipeEnd& pipe, HANDLE event, bool& failed, std::string_view bytes,
                          std::chrono::milliseconds limit);

// PeekNamedPipe for 0 bytes: gone when it fails.
PeekState peek_pipe(ControlPipeEnd& pipe);

}  // namespace hoplark::host::win
