/*
 * The Windows client side of the control pipe. WindowsClientSystem opens the named pipe and wraps
 * it in a WinClientPipe, whose reader and writer exist only after make_reader_and_writer, so
 * earlier reads and writes fail. drop_read_limit swaps in a reader without a limit.
 * watch_for_window turns each status a watch delivers into a message posted to a window.
 */
#include "control/win/control_client.h"

#include "base/win/handles.h"
#include "control/control_server.h"
#include "logon/win/desktop.h"
#include "pipes/win/named_pipe.h"

namespace hoplark::host::win {

namespace {

// The client's end over the pipe kit: reads and writes fail with the kit's
// kinds and texts, and a closed pipe reads as the end of the stream.
class WinClientPipe final : public ClientPipe {
 public:
  WinClientPipe(std::shared_ptr<NamedPipe> pipe, std::chrono::nanoseconds read_limit)
      : pipe_(std::move(pipe)), read_limit_(read_limit) {}

  IoResult<std::uint32_t> server_process_id() override { return pipe_server_process_id(*pipe_); }

  // Both are made before either is stored, so a failure leaves any earlier reader and writer in
  // place.
  IoResult<void> make_reader_and_writer() override {
    auto reader = win::PipeReader::make(pipe_, read_limit_);
    if (!reader) return std::unexpected(reader.error());
    auto writer = PipeWriter::make(pipe_, kClientWriteLimit);
    if (!writer) return std::unexpected(writer.error());
    reader_ = std::move(*reader);
    writer_ = std::move(*writer);
    return {};
  }

  IoResult<void> drop_read_limit() override {
    // A reader made without a limit argument replaces the one limited by read_limit_; the writer
    // is kept.
    auto reader = win::PipeReader::make(pipe_);
    if (!reader) return std::unexpected(reader.error());
    reader_ = std::move(*reader);
    return {};
  }

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // Fails with a message rather than touching a reader that was never made.
    if (!reader_) return std::unexpected(IoError::with_message(IoErrorKind::Other, "the pipe has no reader yet"));
    return reader_->read(buffer);
  }

  IoResult<void> write_all(std::string_view bytes) override {
    if (!writer_) return std::unexpected(IoError::with_message(IoErrorKind::Other, "the pipe has no writer yet"));
    return host::write_all(*writer_, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

 private:
  std::shared_ptr<NamedPipe> pipe_;
  std::chrono::nanoseconds read_limit_;
  std::unique_ptr<win::PipeReader> reader_;
  std::unique_ptr<PipeWriter> writer_;
};

}  // namespace

bool WindowsClientSystem::running_as_system() {
  return win::running_as_system();
}

IoResult<std::unique_ptr<ClientPipe>> WindowsClientSystem::open(std::string_view name) {
  auto pipe = open_pipe_client(name);
  if (!pipe) return std::unexpected(pipe.error());
  return std::make_unique<WinClientPipe>(std::move(*pipe), read_limit_);
}

void WindowsClientSystem::wait_for_free_instance(std::string_view name, std::chrono::milliseconds limit) {
  auto wide = hoplark::win::wide_of(name);
  // WaitNamedPipeW's result is ignored, so this returns the same way whether an instance came
  // free, the limit passed or the wait failed.
  WaitNamedPipeW(wide.c_str(), static_cast<DWORD>(limit.count()));
}

IoError watch_for_window(ControlClient client, StatusSlot& slot, HWND window) {
  // The lambda copies only the window handle; PostMessageW queues the message without waiting for
  // the window to handle it.
  return ControlClient::watch(std::move(client), slot, [window] { PostMessageW(window, WM_APP + 2, 0, 0); });
}

}  // namespace hoplark::host::win

namespace hoplark::host {

std::expected<ControlClient, ClientError> ControlClient::connect() {
  // Only the pipe name is given; the system uses its constructor's defaults for the service id
  // query and the read limit.
  win::WindowsClientSystem system;
  return connect(system, kControlPipeName);
}

}  // namespace hoplark::host
