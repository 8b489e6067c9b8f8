/*
 * Starts one helper process from an executable and hands back its process and pipe once the helper
 * has written to that pipe. start_helper makes a Unix socket pair and keeps one end as the server
 * side. It spawns the helper with the other end at kHelperPipeFd, gives the pid to a Child whose
 * reaper thread waits for the exit, and then waits with wait_for_helper. It finally wraps the pipe
 * and the Child in a SocketHelperProcess. make_helper_starter binds the executable, log and limit
 * into a HelperStarter that runs start_helper for each session.
 */
#include "process_engine/posix/helper_starter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/random.h"
#include "pipes/pipe_rules.h"
#include "pipes/posix/socket_pipe.h"

extern char** environ;

namespace hoplark::host {

namespace {

// Asked for the send and receive buffers of both ends; the setsockopt results are not checked, so
// a refused size leaves the kernel default.
constexpr int kPipeBufferSize = 1'048'576;

std::string errno_text(int err) {
  return io_error_text(IoError::from_errno(err));
}

// A started child and the thread that reaps it, so every wait on its end is
// a wait on a condition.
class Child {
 public:
  // reaper_ is declared last, so the thread starts only after pid_, mu_, ended_ and status_ exist;
  // declaring it earlier would let reap() use members not yet built.
  explicit Child(pid_t pid) : pid_(pid), reaper_([this] { reap(); }) {}
  ~Child() {
    // Killing first makes the reaper's wait return, so join does not block for as long as the
    // helper would run.
    kill();
    reaper_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // True as soon as a status is recorded, even if the exit came before the call; false when limit
  // passes first. The predicate also absorbs spurious wakeups.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return ended_.wait_for(lock, limit, [this] { return status_.has_value(); });
  }
  std::optional<int> status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  // As closing a kill-on-close job would.
  bool kill() {
    std::lock_guard lock(mu_);
    // True without signalling once the child is reaped; false only when SIGKILL failed, leaving
    // errno set by kill for the caller to report.
    return status_ || ::kill(pid_, SIGKILL) == 0;
  }

 private:
  // The child is reaped under the lock, so kill() never signals a process id
  // that was reaped and handed to another process meanwhile.
  void reap() {
    siginfo_t info{};
    // WNOWAIT waits for the exit without reaping, and without the lock, so status() and kill()
    // stay usable while the child runs; the unreaped child keeps its pid until waitpid below.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    // The raw wait status, decoded by exit_code with the W* macros.
    status_ = st;
    ended_.notify_all();
  }

  pid_t pid_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::optional<int> status_;
  std::thread reaper_;
};

class SocketHelperProcess final : public HelperProcess {
 public:
  // The writer, the reader and pipe_ share one SocketPipe; writes give up after kHelperWriteLimit.
  SocketHelperProcess(std::shared_ptr<SocketPipe> pipe, std::unique_ptr<Child> child, LogSink log)
      : pipe_(pipe),
        writer_(pipe, std::chrono::nanoseconds(kHelperWriteLimit)),
        reader_(std::make_unique<SocketReader>(pipe)),
        child_(std::move(child)),
        log_(std::move(log)) {}
  // Members go in reverse order after this, so child_ (which kills and joins) is destroyed before
  // the reader and writer.
  ~SocketHelperProcess() override { disconnect_pipe(*pipe_); }

  IoResult<void> send(const wire::ToHelper& msg) override { return write_all(writer_, msg.to_line().span()); }
  // Only the first call gets the reader; later calls return null, which the supervisor treats as a
  // failed start.
  std::unique_ptr<ByteReader> take_reader() override { return std::move(reader_); }

  // Runs once. After a failed write the pipe is cut first, so the helper sees its end close;
  // otherwise the helper gets the whole wait to end by itself before the cut. A helper still
  // running then gets SIGKILL and up to kHelperKillWait more.
  void stop(std::chrono::nanoseconds limit) override {
    if (stopped_) return;
    stopped_ = true;
    std::chrono::milliseconds wait(helper_stop_ms(limit));
    bool ended = false;
    if (writer_.failed()) {
      disconnect_pipe(*pipe_);
      ended = child_->wait(wait);
    } else {
      ended = child_->wait(wait);
      disconnect_pipe(*pipe_);
    }
    if (ended) return;
    if (!child_->kill()) log_(fmt::format("helper {}: kill failed ({})", pid(), errno_text(errno)));
    child_->wait(kHelperKillWait);
  }

  bool has_exited() override { return child_->status().has_value(); }
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(child_->pid()); }

  // A helper ended by a signal reads as 128 and the signal's number, as a
  // shell shows it.
  std::optional<std::uint32_t> exit_code() override {
    auto st = child_->status();
    if (!st) return std::nullopt;
    if (WIFEXITED(*st)) return static_cast<std::uint32_t>(WEXITSTATUS(*st));
    // A helper killed by SIGKILL, signal 9, reads as 137.
    if (WIFSIGNALED(*st)) return 128u + static_cast<std::uint32_t>(WTERMSIG(*st));
    return std::nullopt;
  }

 private:
  std::shared_ptr<SocketPipe> pipe_;
  SocketWriter writer_;
  std::unique_ptr<ByteReader> reader_;
  std::unique_ptr<Child> child_;
  LogSink log_;
  bool stopped_ = false;
};

// Copies every environment entry except an existing HOPLARK_HELPER_PIPE one, then appends that
// variable set to name. The strings in vars, path, flag and pipe_name own the text behind argv and
// envp, so they must outlive posix_spawn.
std::expected<pid_t, std::string> spawn_helper(const std::filesystem::path& exe, const std::string& name,
                                               int child_end) {
  std::vector<std::string> vars;
  std::string mine = fmt::format("{}=", kHelperPipeVariable);
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(mine)) vars.emplace_back(*e);
  }
  vars.push_back(mine + name);
  std::string path = exe.string();
  std::string flag = "--helper";
  std::string pipe_name = name;
  std::vector<char*> argv{path.data(), flag.data(), pipe_name.data(), nullptr};
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto itself would leave close-on-exec set; no socket end is ever 3
  // here because the caller moved it above.
  posix_spawn_file_actions_adddup2(&actions, child_end, kHelperPipeFd);
  // The child starts with an empty signal mask rather than inheriting the mask of the thread that
  // spawns it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // posix_spawn takes path as given, with no PATH search, and reports failure through its return
  // value, not errno.
  int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(fmt::format("posix_spawn failed ({})", errno_text(err)));
  return pid;
}

// The helper has opened its pipe once its first frame is there; its end
// closing first means it exited before.
std::expected<void, std::string> wait_for_helper(const SocketPipe& pipe, Child& child,
                                                 std::chrono::milliseconds limit) {
  // The deadline is fixed once, so EINTR retries do not lengthen the wait; the remaining time is
  // clamped at 0, so a passed deadline polls once without blocking.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pipe.fd(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(std::string(kPipeWaitFailed));
    if (r == 0) return std::unexpected(pipe_not_opened_text(limit));
    char byte = 0;
    // MSG_PEEK leaves the byte in the socket for the helper's reader. A result of 0 is end of
    // stream, and any other error also takes the exited path below.
    auto n = ::recv(pipe.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return {};
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Its end closed: it is ending, if it has not yet.
    child.wait(limit);
    auto st = child.status();
    // An exit code of 1 stands when the child was not reaped within limit or was ended by a
    // signal.
    std::uint32_t code = st && WIFEXITED(*st) ? static_cast<std::uint32_t>(WEXITSTATUS(*st)) : 1;
    return std::unexpected(exited_before_pipe_text(code));
  }
}

std::expected<std::unique_ptr<HelperProcess>, std::string> start_helper(const std::filesystem::path& exe,
                                                                        const LogSink& log, std::uint32_t session,
                                                                        std::chrono::milliseconds pipe_open_limit) {
  // An empty path is what make_helper_starter(LogSink) passes when /proc/self/exe could not be
  // read.
  if (exe.empty()) return std::unexpected(own_path_unreadable_text("NotFound"));
  auto random = random_bytes<16>();
  if (!random) return std::unexpected(random.error().to_string());
  auto name = helper_pipe_name(*random);

  int fds[2];
  // Both ends are close-on-exec, so the child's end reaches the helper only through the dup2 in
  // spawn_helper.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(pipe_not_made_text(errno_text(errno)));
  }
  auto server = std::make_shared<SocketPipe>(fds[0]);
  int child_end = fds[1];
  // Moving the end to a descriptor above kHelperPipeFd makes the dup2 a real copy that clears
  // close-on-exec. F_DUPFD_CLOEXEC picks the lowest free descriptor from 4 up, and the original is
  // closed whether or not the move worked.
  if (child_end <= kHelperPipeFd) {
    int moved = ::fcntl(child_end, F_DUPFD_CLOEXEC, kHelperPipeFd + 1);
    ::close(child_end);
    if (moved < 0) return std::unexpected(pipe_not_made_text(errno_text(errno)));
    child_end = moved;
  }
  for (int fd : {fds[0], child_end}) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kPipeBufferSize, sizeof kPipeBufferSize);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kPipeBufferSize, sizeof kPipeBufferSize);
  }

  auto pid = spawn_helper(exe, name, child_end);
  ::close(child_end);
  if (!pid) return std::unexpected(pid.error());
  // From here, any early return destroys the Child, which kills the helper and reaps it.
  auto child = std::make_unique<Child>(*pid);
  log(fmt::format("helper {}: started for session {} (Linux stand-in: a socket pair, no console session)", *pid,
                  session));
  if (auto waited = wait_for_helper(*server, *child, pipe_open_limit); !waited) return std::unexpected(waited.error());
  return std::make_unique<SocketHelperProcess>(std::move(server), std::move(child), log);
}

}  // namespace

HelperStarter make_helper_starter(std::filesystem::path exe, LogSink log, std::chrono::milliseconds pipe_open_limit) {
  // The lambda owns exe and log; each call passes them to start_helper by reference.
  return [exe = std::move(exe), log = std::move(log), pipe_open_limit](std::uint32_t session) {
    return start_helper(exe, log, session, pipe_open_limit);
  };
}

HelperStarter make_helper_starter(LogSink log) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link leaves the path empty, and the default pipe_open_limit applies.
  return make_helper_starter(ec ? std::filesystem::path() : exe, std::move(log));
}

}  // namespace hoplark::host
