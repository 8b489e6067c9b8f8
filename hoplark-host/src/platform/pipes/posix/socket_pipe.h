// The Linux stand-in for the helper pipe: one end of a Unix socket pair,
// shared by a reader and a writer that behave as the Windows pipe's do (the
// other end's departure and a disconnect end the stream; a writer fails for
// good after its first failure; a write limit is a time-out).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "pipes/byte_stream.h"

namespace hoplark::host {

class SocketPipe {
 public:
  explicit SocketPipe(int fd) : fd_(fd) {}
  ~SocketPipe();
  SocketPipe(const SocketPipe&) = delete;
  SocketPipe& operator=(const SocketPipe&) = delete;

  int fd() const { return fd_; }
  bool closed() const { return closed_.load(); }

 private:
  friend void disconnect_pipe(SocketPipe& pipe);
  int fd_;
  std::atomic<bool> closed_{false};
};

// Acts once: both directions are shut, which ends a read that waits.
void disconnect_pipe(SocketPipe& pipe);

// The process at the other end when the socket pair was made.
std::optional<pid_t> socket_peer_pid(int fd);

class SocketReader final : public ByteReader {
 public:
  explicit SocketReader(std::shared_ptr<SocketPipe> pipe) : pipe_(std::move(pipe)) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;

 private:
  std::shared_ptr<SocketPipe> pipe_;
};

class SocketWriter final : public ByteWriter {
 public:
  SocketWriter(std::shared_ptr<SocketPipe> pipe, std::optional<std::chrono::nanoseconds> limit)
      : pipe_(std::move(pipe)), limit_(limit) {}
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  bool failed() const { return failed_; }

 private:
  IoResult<std::size_t> fail_with(IoError error);

  std::shared_ptr<SocketPipe> pipe_;
  std::optional<std::chrono::nanoseconds> limit_;
  bool failed_ = false;
};

}  // namespace hoplark::host
