/*
 * Implements the socket-pair pipe: both reader and writer share one socket and its atomic closed
 * flag. disconnect_pipe shuts both directions once, which wakes a blocked recv. The reader retries
 * interrupted calls and turns ending failures into a count of 0. The writer latches its first
 * failure, and under a limit it alternates poll and non-blocking send until a deadline.
 */
#include "pipes/posix/socket_pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "pipes/pipe_rules.h"

namespace hoplark::host {

SocketPipe::~SocketPipe() {
  ::close(fd_);
}

void disconnect_pipe(SocketPipe& pipe) {
  // exchange lets only the first of several concurrent callers shut the socket; the descriptor
  // stays open until the destructor.
  if (pipe.closed_.exchange(true)) return;
  ::shutdown(pipe.fd_, SHUT_RDWR);
}

std::optional<pid_t> socket_peer_pid(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  // A failed or short getsockopt gives none rather than a partly filled pid.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return std::nullopt;
  return cred.pid;
}

IoResult<std::size_t> SocketReader::read(std::span<std::uint8_t> buffer) {
  // An empty buffer returns 0 without calling recv, which callers read as the end of the stream.
  if (buffer.empty() || pipe_->closed()) return 0;
  for (;;) {
    auto n = ::recv(pipe_->fd(), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    auto error = IoError::from_errno(errno);
    // After a disconnect or a peer's departure the failure becomes 0, the stream's end, as on the
    // Windows pipe.
    if (read_failure_ends_stream(error, pipe_->closed())) return 0;
    return std::unexpected(error);
  }
}

IoResult<std::size_t> SocketWriter::fail_with(IoError error) {
  failed_ = true;
  return std::unexpected(std::move(error));
}

IoResult<std::size_t> SocketWriter::write(std::span<const std::uint8_t> bytes) {
  if (failed_) return std::unexpected(IoError::with_message(IoErrorKind::BrokenPipe, std::string(kEarlierWriteFailed)));
  // An empty span returns 0 without latching failed_.
  if (bytes.empty()) return 0;
  if (pipe_->closed()) return fail_with(IoError::with_message(IoErrorKind::BrokenPipe, std::string(kPipeClosed)));
  // MSG_NOSIGNAL turns a send to a departed peer into EPIPE instead of a SIGPIPE that would end
  // the process.
  int flags = MSG_NOSIGNAL;
  if (limit_) {
    auto deadline = std::chrono::steady_clock::now() + *limit_;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{pipe_->fd(), POLLOUT, 0};
      // The time left is clamped to between 0 and 2^30 ms to fit poll's int; a deadline already
      // past polls once with 0.
      int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(left.count(), 1 << 30))));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail_with(IoError::from_errno(errno));
      if (r == 0) return fail_with(IoError::with_message(IoErrorKind::TimedOut, std::string(kTookNothing)));
      // MSG_DONTWAIT keeps send from blocking after poll reports room; EAGAIN loops back to poll
      // with the time then left.
      auto n = ::send(pipe_->fd(), bytes.data(), bytes.size(), flags | MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return fail_with(IoError::with_message(IoErrorKind::WriteZero, std::string(kPipeTookNothing)));
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail_with(IoError::from_errno(errno));
    }
  }
  // With no limit, send blocks until it takes some bytes or fails.
  for (;;) {
    auto n = ::send(pipe_->fd(), bytes.data(), bytes.size(), flags);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return fail_with(IoError::with_message(IoErrorKind::WriteZero, std::string(kPipeTookNothing)));
    if (errno != EINTR) return fail_with(IoError::from_errno(errno));
  }
}

}  // namespace hoplark::host
