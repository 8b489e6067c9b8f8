/*
 * Carries signals and terminal input to the host's loop. A watch thread polls a signalfd, an
 * eventfd used only to stop it, and optionally standard input, and it pushes events into a
 * mutex-guarded queue that the loop waits on with a deadline. The signals must be blocked first so
 * that they are left pending for the signalfd.
 */
#include "standalone_host/posix/terminal_events.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/runtime.h"

namespace hoplark::host {

namespace {

sigset_t host_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

Error errno_error(std::string_view call) {
  return Error(std::string(call) + " failed: " + std::strerror(errno));
}

}  // namespace

void TerminalEventQueue::push(TerminalEvent e) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  // The notify comes after the lock is released, so the woken waiter does not block on the mutex
  // at once.
  cv_.notify_one();
}

std::optional<TerminalEvent> TerminalEventQueue::wait_until(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wakeups, and an event pushed before the wait is taken without
  // waiting.
  if (!cv_.wait_until(lock, until, [&] { return !events_.empty(); })) return std::nullopt;
  auto e = events_.front();
  events_.pop_front();
  return e;
}

Result<void> block_host_signals() {
  auto set = host_signals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    // pthread_sigmask returns its error instead of setting errno, so the error is stored there for
    // the message.
    errno = rc;
    return std::unexpected(errno_error("pthread_sigmask"));
  }
  return {};
}

Result<std::unique_ptr<TerminalWatch>> TerminalWatch::start(TerminalEventQueue& queue, bool read_stdin) {
  auto set = host_signals();
  int signals = signalfd(-1, &set, SFD_CLOEXEC);
  if (signals < 0) return std::unexpected(errno_error("signalfd"));
  int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    auto e = errno_error("eventfd");
    ::close(signals);
    return std::unexpected(e);
  }
  std::unique_ptr<TerminalWatch> watch(new TerminalWatch(signals, wake));
  // The thread keeps a reference to the queue, so the queue must outlive the watch.
  watch->thread_ = std::thread([w = watch.get(), &queue, read_stdin] {
    set_thread_name("hoplark-terminal");
    w->run(queue, read_stdin);
  });
  return watch;
}

TerminalWatch::~TerminalWatch() {
  std::uint64_t one = 1;
  // Any write makes the eventfd readable, which ends run at its next poll.
  if (::write(wake_, &one, sizeof one) < 0) {
    // The thread then ends at the next signal or line; nothing better to do.
  }
  if (thread_.joinable()) thread_.join();
  ::close(signals_);
  ::close(wake_);
}

void TerminalWatch::run(TerminalEventQueue& queue, bool read_stdin) {
  for (;;) {
    // Poll ignores a negative descriptor, so once read_stdin is false only the first two are
    // watched.
    pollfd fds[3] = {{wake_, POLLIN, 0}, {signals_, POLLIN, 0}, {read_stdin ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop request wins over a signal or a line that arrives in the same poll.
    if (fds[0].revents != 0) return;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        // SIGUSR1 asks for a code; SIGINT and SIGTERM both quit.
        queue.push(info.ssi_signo == SIGUSR1 ? TerminalEvent::PairingAsked : TerminalEvent::Quit);
      }
    }
    if (fds[2].revents != 0) {
      char buf[256];
      auto n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        read_stdin = false;  // the end of the input, or none to read: signals only
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        // Each newline is one request: three lines pasted at once give three PairingAsked events.
        if (buf[i] == '\n') queue.push(TerminalEvent::PairingAsked);
      }
    }
  }
}

}  // namespace hoplark::host
