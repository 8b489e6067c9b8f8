/*
 * Windows half of the control client: open connects to the named control pipe as its client and
 * wraps the handle in WinClientPipe, whose reads and writes go through pipe_io's read_pipe and
 * write_pipe, each on an event of its own. read and write use the events that
 * make_reader_and_writer creates, so it runs before them. connect runs the shared connect over a
 * WindowsClientSystem and kControlPipeName, and watch_for_window posts a message to a window each
 * time the watch calls back.
 */
#include "control/win/control_client.h"

#include "control/control_server.h"
#include "control/win/pipe_io.h"
#include "sessions/win/desktop.h"
#include "base/win/handles.h"

namespace hoplark::host::win {

namespace {

using hoplark::win::OwnedHandle;

class WinClientPipe final : public ClientPipe {
 public:
  // false marks a client end, so disconnect only cancels its I/O and never calls
  // DisconnectNamedPipe.
  explicit WinClientPipe(HANDLE handle) : pipe_(handle, false) {}

  IoResult<std::uint32_t> server_process_id() override {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe_.handle(), &pid)) {
      return std::unexpected(IoError::from_windows(GetLastError()));
    }
    return static_cast<std::uint32_t>(pid);
  }

  // Both events are made before either is stored, so a failure leaves the pipe as it was.
  IoResult<void> make_reader_and_writer() override {
    auto read_event = new_manual_reset_event();
    if (!read_event) return std::unexpected(read_event.error());
    auto write_event = new_manual_reset_event();
    if (!write_event) return std::unexpected(write_event.error());
    read_event_ = std::move(*read_event);
    write_event_ = std::move(*write_event);
    read_limit_ = kClientReadLimit;
    return {};
  }

  // Afterwards reads wait with no time limit, since wait_ms gives INFINITE for none.
  IoResult<void> drop_read_limit() override {
    auto event = new_manual_reset_event();
    if (!event) return std::unexpected(event.error());
    read_event_ = std::move(*event);
    read_limit_.reset();
    return {};
  }

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    return read_pipe(pipe_, read_event_.get(), buffer, read_limit_);
  }

  IoResult<void> write_all(std::string_view bytes) override {
    return write_pipe(pipe_, write_event_.get(), write_failed_, bytes, kClientWriteLimit);
  }

 private:
  ControlPipeEnd pipe_;
  OwnedHandle read_event_;
  OwnedHandle write_event_;
  std::optional<std::chrono::milliseconds> read_limit_;
  bool write_failed_ = false;
};

}  // namespace

bool WindowsClientSystem::running_as_system() {
  return win::running_as_system();
}

IoResult<std::unique_ptr<ClientPipe>> WindowsClientSystem::open(std::string_view name) {
  auto wide = hoplark::win::wide_of(name);
  // OPEN_EXISTING fails when no server instance exists; SECURITY_IDENTIFICATION lets the server
  // identify this client but not impersonate it; overlapped mode is needed because pipe_io waits
  // on events.
  HANDLE pipe = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return std::unexpected(IoError::from_windows(GetLastError()));
  return std::make_unique<WinClientPipe>(pipe);
}

// The wait's result is not returned; the caller learns it from the next open.
void WindowsClientSystem::wait_for_free_instance(std::string_view name, std::chrono::milliseconds limit) {
  auto wide = hoplark::win::wide_of(name);
  WaitNamedPipeW(wide.c_str(), static_cast<DWORD>(limit.count()));
}

IoError watch_for_window(ControlClient client, StatusSlot& slot, HWND window) {
  return ControlClient::watch(std::move(client), slot, [window] { PostMessageW(window, WM_APP + 2, 0, 0); });
}

}  // namespace hoplark::host::win

namespace hoplark::host {

std::expected<ControlClient, ClientError> ControlClient::connect() {
  win::WindowsClientSystem system;
  return connect(system, kControlPipeName);
}

}  // namespace hoplark::host
