// Local named pipes opened for overlapped I/O: the server's creation with a
// security descriptor, the client's open, the server's wait for its client
// (watching a process that may exit first), the process ids of either end,
// a disconnect that ends every waiting operation, and a reader and a writer
// with a time limit on each operation. Nothing here ever waits forever.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/win/handles.h"
#include "pipes/byte_stream.h"

namespace hoplark::host::win {

// One end of a pipe, shared by everything that reads, writes or disconnects
// it; the handle closes with the last holder (dropping does not disconnect).
class NamedPipe {
 public:
  NamedPipe(HANDLE handle, bool is_server) : handle_(handle), is_server_(is_server) {}
  HANDLE handle() const { return handle_.get(); }
  bool is_server() const { return is_server_; }
  bool closed() const { return closed_.load(); }

 private:
  friend void disconnect_pipe(NamedPipe& pipe);
  hoplark::win::OwnedHandle handle_;
  std::atomic<bool> closed_{false};
  bool is_server_;
};

IoResult<std::shared_ptr<NamedPipe>> create_pipe_server(std::string_view name, std::optional<std::string_view> sddl,
                                                        bool first_instance, std::uint32_t max_instances,
                                                        std::uint32_t buffer_size);
// The client's end; the server may identify it but never act as it.
IoResult<std::shared_ptr<NamedPipe>> open_pipe_client(std::string_view name);

IoResult<std::uint32_t> pipe_client_process_id(const NamedPipe& pipe);
IoResult<std::uint32_t> pipe_server_process_id(const NamedPipe& pipe);

// Waits until a client connected to this server end; with `process`, that
// process exiting first ends the wait. The failure's text.
std::expected<void, std::string> wait_for_pipe_client(const NamedPipe& pipe, std::chrono::nanoseconds limit,
                                                      std::optional<HANDLE> process);

// Acts once: cancels every pending operation on the pipe from every thread
// and, on a server end, disconnects the client. Reads then end the stream
// and writes fail.
void disconnect_pipe(NamedPipe& pipe);

IoResult<hoplark::win::OwnedHandle> new_manual_reset_event();

class PipeReader final : public ByteReader {
 public:
  PipeReader(std::shared_ptr<NamedPipe> pipe, hoplark::win::OwnedHandle event,
             std::optional<std::chrono::nanoseconds> limit)
      : pipe_(std::move(pipe)), event_(std::move(event)), limit_(limit) {}
  // A reader without a limit, or with one.
  static IoResult<std::unique_ptr<PipeReader>> make(std::shared_ptr<NamedPipe> pipe,
                                                    std::optional<std::chrono::nanoseconds> limit = std::nullopt);

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // The wait of the reads from now on (none: no limit).
  void set_limit(std::optional<std::chrono::nanoseconds> limit) { limit_ = limit; }

  // For tests only: moments inside a read that a test could not reach by
  // timing alone, where it acts. The product sets none; a read pays a null
  // check for each.
  struct ForTests {
    // Runs between a read's time-out and its cancel; tests put data on the
    // pipe there to show that nothing that arrives then is lost.
    std::function<void()> after_time_out;
    // Runs after a read found the pipe open and before it is issued; tests
    // disconnect there, the moment no pending read can be cancelled yet.
    std::function<void()> before_issue;
  };
  ForTests for_tests;

 private:
  std::shared_ptr<NamedPipe> pipe_;
  hoplark::win::OwnedHandle event_;
  std::optional<std::chrono::nanoseconds> limit_;
};

class PipeWriter final : public ByteWriter {
 public:
  PipeWriter(std::shared_ptr<NamedPipe> pipe, hoplark::win::OwnedHandle event,
             std::optional<std::chrono::nanoseconds> limit)
      : pipe_(std::move(pipe)), event_(std::move(event)), limit_(limit) {}
  static IoResult<std::unique_ptr<PipeWriter>> make(std::shared_ptr<NamedPipe> pipe,
                                                    std::optional<std::chrono::nanoseconds> limit);

  // Fails for good after its first failure.
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  bool failed() const { return failed_; }

  // For tests only: a moment inside a write, as the reader's. The product
  // sets none; a write pays a null check.
  struct ForTests {
    // Runs after a write found the pipe open and before it is issued.
    std::function<void()> before_issue;
  };
  ForTests for_tests;

 private:
  IoResult<std::size_t> fail_with(IoError error);

  std::shared_ptr<NamedPipe> pipe_;
  hoplark::win::OwnedHandle event_;
  std::optional<std::chrono::nanoseconds> limit_;
  bool failed_ = false;
};

}  // namespace hoplark::host::win
