// A program run by a test (Linux): its standard output and error gathered by
// a reader thread, so the test can wait for a line to appear, send it
// signals and wait for it to end, all without sleeping.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace hoplark::base_testing {

class ChildProcess {
 public:
  // Runs `argv` with the environment's variables plus `env`; stdin is /dev/null.
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> args, vars;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& v : envs) vars.push_back(v.data());
    vars.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      // The test runner may block signals; the program starts with none blocked.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(args[0], args.data(), vars.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        if (n <= 0) {
          ended_ = true;
          cv_.notify_all();
          break;
        }
        out_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  std::string output() const {
    std::lock_guard lock(mu_);
    return out_;
  }

  // The first match of `pattern` within one line of the output from `from`
  // on (group 1 when there is one), once it shows; none when the program
  // ended or the limit passed first. Lines are matched outside the lock, so
  // a long output never holds up the reader (and with it the program).
  std::optional<std::string> wait_for(const std::string& pattern, std::chrono::milliseconds limit,
                                      std::size_t from = 0) {
    std::regex re(pattern);
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t pos = from;
    for (;;) {
      std::string lines;
      bool ended = false;
      {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, deadline, [&] { return out_.find('\n', pos) != std::string::npos || ended_; });
        auto end = out_.rfind('\n');
        if (end != std::string::npos && end + 1 > pos) {
          lines = out_.substr(pos, end + 1 - pos);
          pos = end + 1;
        }
        ended = ended_ && out_.find('\n', pos) == std::string::npos;
      }
      std::size_t start = 0;
      while (start < lines.size()) {
        auto nl = lines.find('\n', start);
        std::smatch m;
        std::string line = lines.substr(start, nl - start);
        if (std::regex_search(line, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
        start = nl + 1;
      }
      if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
  }
  std::size_t output_size() const {
    std::lock_guard lock(mu_);
    return out_.size();
  }

  // Whether the program ended (its output closed), by an exit or a signal,
  // within the limit.
  bool wait_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }

  // The exit code once the program has ended (its output closed); none when
  // the limit passed first or it was killed by a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [&] { return ended_; })) return std::nullopt;
    }
    if (!status_) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = st;
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
  std::optional<int> status_;
};

}  // namespace hoplark::base_testing
