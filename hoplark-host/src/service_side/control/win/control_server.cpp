/*
 * Binds the platform-neutral accept loop to Windows named pipes. WinPipeFactory creates instances
 * with the given name and security descriptor, and WinPipeEnd waits for a client and opens a
 * WinServerConnection. Detached, named threads run each client and the loop itself. A non-null
 * stop event ends client waits, cuts retry sleeps short and stops the loop. start_control_server
 * wires it up: one thread turns the core's status changes into ControlChanges notifications, and
 * another serves the pipe.
 */
#include "control/win/control_server.h"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/runtime.h"
#include "base/win/handles.h"
#include "logon/win/process_image.h"
#include "pipes/win/pipe_client.h"

namespace hoplark::host::win {

namespace {

using hoplark::win::OwnedHandle;

// Starts a detached, named thread; the body is dropped unrun when it cannot start.
IoResult<void> spawn_detached(std::string name, std::function<void()> body) {
  // std::thread throws std::system_error when it cannot start; that becomes an IoError, and the
  // body, moved into the never-run lambda, is destroyed with it.
  try {
    std::thread([name = std::move(name), body = std::move(body)]() mutable {
      // The thread names itself before running the body.
      set_thread_name(name);
      body();
    }).detach();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(IoError::with_message(IoErrorKind::Other, e.what()));
  }
}

// One client's connection over the pipe kit: a reader with its own event
// and limit, a writer with its own, so their errors are the kit's.
class WinServerConnection final : public ServerConnection {
 public:
  WinServerConnection(std::shared_ptr<NamedPipe> pipe, std::unique_ptr<win::PipeReader> reader,
                      std::unique_ptr<PipeWriter> writer, std::optional<std::uint32_t> process_id, OwnedHandle process)
      : pipe_(std::move(pipe)),
        reader_(std::move(reader)),
        writer_(std::move(writer)),
        process_id_(process_id),
        process_(std::move(process)) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override { return reader_->read(buffer); }
  // Changes the limit for all later reads; LineDeadlineReader sets it before each read.
  void set_read_limit(std::chrono::milliseconds limit) override { reader_->set_limit(limit); }
  std::optional<std::uint32_t> client_process_id() override { return process_id_; }
  IoResult<void> write_all(std::string_view bytes) override {
    return host::write_all(*writer_, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  PeekState peek() override {
    // A pipe the kit already knows is closed is Gone without a system call.
    if (pipe_->closed()) return PeekState::Gone;
    DWORD waiting = 0;
    // With no buffer, PeekNamedPipe only reports how many bytes wait; any failure counts as the
    // client gone.
    if (!PeekNamedPipe(pipe_->handle(), nullptr, 0, nullptr, &waiting, nullptr)) return PeekState::Gone;
    return waiting > 0 ? PeekState::Waiting : PeekState::Empty;
  }
  Result<PipeCaller> read_caller() override { return as_pipe_client(pipe_->handle()); }
  std::optional<std::string> client_image_path() override {
    // Without a process handle there is no path, but the rest of the connection still works.
    if (!process_.valid()) return std::nullopt;
    auto path = process_image_path(process_.get(), false);
    if (!path) return std::nullopt;
    // The path's wide units are read as UTF-16 text for image_path_text.
    return image_path_text(std::u16string_view(reinterpret_cast<const char16_t*>(path->data()), path->size()));
  }

 private:
  std::shared_ptr<NamedPipe> pipe_;
  std::unique_ptr<win::PipeReader> reader_;
  std::unique_ptr<PipeWriter> writer_;
  std::optional<std::uint32_t> process_id_;
  OwnedHandle process_;
};

class WinPipeEnd final : public PipeEnd {
 public:
  WinPipeEnd(std::shared_ptr<NamedPipe> pipe, HANDLE stop, std::chrono::nanoseconds connect_wait)
      : pipe_(std::move(pipe)), stop_(stop), connect_wait_(connect_wait) {}

  std::expected<void, std::string> wait_for_client() override {
    // The stop event (tests only) is watched like a process that ends first.
    std::optional<HANDLE> stop;
    // A null stop handle means there is no stop event, and wait_for_pipe_client receives none.
    if (stop_ != nullptr) stop = stop_;
    auto connected = wait_for_pipe_client(*pipe_, connect_wait_, stop);
    // A failed wait is reported as the server stopping only when the stop event is already set;
    // any other failure keeps the kit's text.
    if (!connected && stop && WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) {
      return std::unexpected(std::string("the server stops"));
    }
    return connected;
  }

  void disconnect() override { disconnect_pipe(*pipe_); }

  std::unique_ptr<ServerConnection> open_connection() override {
    // Every connection starts with the server's read and write limits; serve_control_client then
    // narrows the read limit line by line.
    return open_control_connection(pipe_, kServerReadLimit, kServerWriteLimit);
  }

 private:
  std::shared_ptr<NamedPipe> pipe_;
  HANDLE stop_;
  std::chrono::nanoseconds connect_wait_;
};

class WinPipeFactory final : public PipeFactory {
 public:
  WinPipeFactory(std::string name, std::string sddl, HANDLE stop, std::chrono::nanoseconds connect_wait)
      : name_(std::move(name)), sddl_(std::move(sddl)), stop_(stop), connect_wait_(connect_wait) {}

  IoResult<std::shared_ptr<PipeEnd>> create(bool first) override {
    // Every instance is made with the same name, descriptor, instance cap and buffer size; first
    // is passed through unchanged.
    auto pipe = create_pipe_server(name_, sddl_, first, kControlPipeInstances, kControlPipeBuffer);
    if (!pipe) return std::unexpected(pipe.error());
    return std::make_shared<WinPipeEnd>(std::move(*pipe), stop_, connect_wait_);
  }

  IoResult<void> start_client_thread(std::function<void()> body) override {
    return spawn_detached("hoplark-control-client", std::move(body));
  }

  void sleep_before_retry() override {
    if (stop_ != nullptr) {
      // With a stop event, the retry wait ends early once the event is set, so stopping() sees it
      // at once.
      WaitForSingleObject(stop_, static_cast<DWORD>(std::chrono::milliseconds(kCreateRetry).count()));
    } else {
      Sleep(static_cast<DWORD>(std::chrono::milliseconds(kCreateRetry).count()));
    }
  }

  // A zero-time wait only tests the event; without an event this is always false.
  bool stopping() override { return stop_ != nullptr && WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0; }

 private:
  std::string name_;
  std::string sddl_;
  HANDLE stop_;
  std::chrono::nanoseconds connect_wait_;
};

}  // namespace

std::unique_ptr<ServerConnection> open_control_connection(const std::shared_ptr<NamedPipe>& pipe,
                                                          std::chrono::nanoseconds read_limit,
                                                          std::chrono::nanoseconds write_limit) {
  // Without a handle of the client's process the connection only loses the
  // client's image path.
  OwnedHandle process;
  std::optional<std::uint32_t> process_id;
  // Without the client's process id there is no handle either, and the connection's id is none,
  // which ClientTally counts under one shared key.
  if (auto pid = pipe_client_process_id(*pipe)) {
    process_id = *pid;
    // Only limited query rights are asked of the client's process.
    process = OwnedHandle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  }
  auto reader = win::PipeReader::make(pipe, read_limit);
  auto writer = PipeWriter::make(pipe, write_limit);
  // If either the reader or the writer cannot be made, the connection is not served, and the
  // client thread only drops the instance.
  if (!reader || !writer) return nullptr;
  return std::make_unique<WinServerConnection>(pipe, std::move(*reader), std::move(*writer), process_id,
                                               std::move(process));
}

void serve_control_pipe(const std::string& name, const std::string& sddl, const std::shared_ptr<RunningCore>& core,
                        const std::shared_ptr<ControlChanges>& changes, HANDLE stop,
                        std::chrono::nanoseconds connect_wait, std::chrono::nanoseconds line_limit,
                        std::uint32_t per_client) {
  WinPipeFactory factory(name, sddl, stop, connect_wait);
  host::serve_control_pipe(factory, core, changes, line_limit, per_client);
}

void start_control_server(std::shared_ptr<RunningCore> core) {
  auto changes = std::make_shared<ControlChanges>();
  LogSink log = core->log();
  auto receiver = core->subscribe_status();
  auto follow = spawn_detached("hoplark-control-changes", [receiver = std::move(receiver), changes]() mutable {
    follow_status_changes(std::move(receiver), *changes);
  });
  // A missing change thread is logged but not fatal: watches still send their first status and
  // wake every kWatchWait, but never see a change.
  if (!follow) {
    log(fmt::format("control: no thread for the watches ({}): a watch sees no change", follow.error().to_string()));
  }
  auto serve = spawn_detached("hoplark-control", [core, changes] {
    // Only the name, descriptor, core and changes are passed; the stop handle and the limits come
    // from the declaration's defaults.
    serve_control_pipe(std::string(kControlPipeName), std::string(kControlPipeSddl), core, changes);
  });
  // start_control_server returns either way; without this thread the pipe is never served.
  if (!serve) log(fmt::format("control: no thread to serve the pipe on ({})", serve.error().to_string()));
}

}  // namespace hoplark::host::win
