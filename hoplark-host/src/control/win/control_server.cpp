/*
 * Serves the control pipe on Windows. start_control_server starts two detached threads: one
 * follows the core's status into the ControlChanges they share, the other runs the accept loop.
 * serve_control_pipe hands that loop a WinPipeFactory, which makes pipe instances from the SDDL,
 * starts client threads, pauses between retries and reports a stop. Each WinPipeEnd waits for a
 * client and opens a WinServerConnection that shares its ControlPipeEnd through a shared_ptr, so
 * the handle stays open while either holds it. The optional stop event cuts the connect wait and
 * the retry pause short.
 */
#include "control/win/control_server.h"

#include <sddl.h>

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/runtime.h"
#include "pipes/win/pipe_client.h"
#include "sessions/win/process_image.h"
#include "control/win/pipe_io.h"
#include "base/win/handles.h"

namespace hoplark::host::win {

namespace {

using hoplark::win::last_hresult;
using hoplark::win::OwnedHandle;

// Starts a detached, named thread; the body is dropped unrun when it cannot start.
IoResult<void> spawn_detached(std::string name, std::function<void()> body) {
  // std::thread throws std::system_error when no thread can be started; the catch turns that into
  // an IoError carrying its message.
  try {
    std::thread([name = std::move(name), body = std::move(body)]() mutable {
      set_thread_name(name);
      body();
    }).detach();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(IoError::with_message(IoErrorKind::Other, e.what()));
  }
}

class WinServerConnection final : public ServerConnection {
 public:
  WinServerConnection(std::shared_ptr<ControlPipeEnd> pipe, OwnedHandle read_event, OwnedHandle write_event,
                      OwnedHandle process)
      : pipe_(std::move(pipe)),
        read_event_(std::move(read_event)),
        write_event_(std::move(write_event)),
        process_(std::move(process)) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    return read_pipe(*pipe_, read_event_.get(), buffer, kServerReadLimit);
  }
  IoResult<void> write_all(std::string_view bytes) override {
    return write_pipe(*pipe_, write_event_.get(), write_failed_, bytes, kServerWriteLimit);
  }
  PeekState peek() override { return peek_pipe(*pipe_); }
  Result<PipeCaller> read_caller() override { return as_pipe_client(pipe_->handle()); }
  // None when the client's process could not be opened or its image path not read; the path's
  // UTF-16 units are viewed as char16_t for image_path_text.
  std::optional<std::string> client_image_path() override {
    if (!process_.valid()) return std::nullopt;
    auto path = process_image_path(process_.get(), false);
    if (!path) return std::nullopt;
    return image_path_text(std::u16string_view(reinterpret_cast<const char16_t*>(path->data()), path->size()));
  }

 private:
  std::shared_ptr<ControlPipeEnd> pipe_;
  OwnedHandle read_event_;
  OwnedHandle write_event_;
  OwnedHandle process_;
  bool write_failed_ = false;
};

class WinPipeEnd final : public PipeEnd {
 public:
  WinPipeEnd(std::shared_ptr<ControlPipeEnd> pipe, HANDLE stop) : pipe_(std::move(pipe)), stop_(stop) {}

  std::expected<void, std::string> wait_for_client() override {
    auto event = new_manual_reset_event();
    if (!event) return std::unexpected(fmt::format("CreateEventW failed ({})", event.error().to_string()));
    OVERLAPPED ov{};
    ov.hEvent = event->get();
    // Success at once, or ERROR_PIPE_CONNECTED when the client connected between the pipe's
    // creation and this call, both mean connected; only ERROR_IO_PENDING leads to the wait.
    if (ConnectNamedPipe(pipe_->handle(), &ov)) return {};
    DWORD code = GetLastError();
    if (code == ERROR_PIPE_CONNECTED) return {};
    if (code != ERROR_IO_PENDING) return std::unexpected(connect_failed(code));
    HANDLE waits[2] = {event->get(), stop_};
    // Without a stop event only the connect event is waited on, so no null handle reaches
    // WaitForMultipleObjects.
    DWORD count = stop_ != nullptr ? 2 : 1;
    DWORD woke = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
    DWORD ignored = 0;
    // Any result but the connect event, whether a signalled stop or a failed wait, cancels the
    // connect and blocks until it is done, since `ov` and the event are about to go out of scope.
    if (woke != WAIT_OBJECT_0) {
      CancelIoEx(pipe_->handle(), &ov);
      GetOverlappedResult(pipe_->handle(), &ov, &ignored, TRUE);
      return std::unexpected(std::string("the server stops"));
    }
    // The event is already signalled here, so no wait is needed.
    if (!GetOverlappedResult(pipe_->handle(), &ov, &ignored, FALSE))
      return std::unexpected(connect_failed(GetLastError()));
    return {};
  }

  void disconnect() override { pipe_->disconnect(); }

  std::unique_ptr<ServerConnection> open_connection() override {
    OwnedHandle process;
    ULONG pid = 0;
    // A failed pid query or OpenProcess leaves `process` empty; the connection is still made, only
    // without an image path.
    if (GetNamedPipeClientProcessId(pipe_->handle(), &pid)) {
      process = OwnedHandle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    }
    auto read_event = new_manual_reset_event();
    auto write_event = new_manual_reset_event();
    // Null when either event could not be made.
    if (!read_event || !write_event) return nullptr;
    return std::make_unique<WinServerConnection>(pipe_, std::move(*read_event), std::move(*write_event),
                                                 std::move(process));
  }

 private:
  static std::string connect_failed(DWORD code) {
    return fmt::format("ConnectNamedPipe failed ({})", hex_code(hresult_from_windows_error(code)));
  }

  std::shared_ptr<ControlPipeEnd> pipe_;
  HANDLE stop_;
};

class WinPipeFactory final : public PipeFactory {
 public:
  WinPipeFactory(std::wstring name, std::wstring sddl, HANDLE stop)
      : name_(std::move(name)), sddl_(std::move(sddl)), stop_(stop) {}

  IoResult<std::shared_ptr<PipeEnd>> create(bool first) override {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The descriptor is parsed on each call and freed by `owned` once the pipe exists.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl_.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      return std::unexpected(IoError::from_windows(GetLastError()));
    }
    hoplark::win::LocalMemory owned(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // For the first instance FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail when a pipe of this
    // name already exists, so the service never joins an existing pipe.
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    // A byte-mode pipe with blocking semantics that refuses clients from other machines.
    HANDLE pipe = CreateNamedPipeW(name_.c_str(), open_mode,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   kControlPipeInstances, kControlPipeBuffer, kControlPipeBuffer, 0, &attributes);
    if (pipe == INVALID_HANDLE_VALUE) return std::unexpected(IoError::from_windows(GetLastError()));
    // true marks a server end, so its disconnect also calls DisconnectNamedPipe.
    return std::make_shared<WinPipeEnd>(std::make_shared<ControlPipeEnd>(pipe, true), stop_);
  }

  IoResult<void> start_client_thread(std::function<void()> body) override {
    return spawn_detached("hoplark-control-client", std::move(body));
  }

  void sleep_before_retry() override {
    // Waiting on the stop event instead of sleeping ends the pause as soon as a stop is signalled.
    if (stop_ != nullptr) {
      WaitForSingleObject(stop_, static_cast<DWORD>(std::chrono::milliseconds(kCreateRetry).count()));
    } else {
      Sleep(static_cast<DWORD>(std::chrono::milliseconds(kCreateRetry).count()));
    }
  }

  // Polls with a zero timeout; without a stop event it is always false.
  bool stopping() override { return stop_ != nullptr && WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0; }

 private:
  std::wstring name_;
  std::wstring sddl_;
  HANDLE stop_;
};

}  // namespace

void serve_control_pipe(const std::wstring& name, const std::wstring& sddl, const std::shared_ptr<RunningCore>& core,
                        const std::shared_ptr<ControlChanges>& changes, HANDLE stop) {
  WinPipeFactory factory(name, sddl, stop);
  host::serve_control_pipe(factory, core, changes);
}

// Both threads capture shared_ptrs, so the core and the changes outlive this call. When the change
// thread cannot start, the pipe is still served.
void start_control_server(std::shared_ptr<RunningCore> core) {
  auto changes = std::make_shared<ControlChanges>();
  LogSink log = core->log();
  auto receiver = core->subscribe_status();
  auto follow = spawn_detached("hoplark-control-changes", [receiver = std::move(receiver), changes]() mutable {
    follow_status_changes(std::move(receiver), *changes);
  });
  if (!follow) {
    log(fmt::format("control: no thread for the watches ({}): a watch sees no change", follow.error().to_string()));
  }
  auto serve = spawn_detached("hoplark-control", [core, changes] {
    serve_control_pipe(hoplark::win::wide_of(kControlPipeName), hoplark::win::wide_of(kControlPipeSddl), core, changes);
  });
  if (!serve) log(fmt::format("control: no thread to serve the pipe on ({})", serve.error().to_string()));
}

}  // namespace hoplark::host::win
